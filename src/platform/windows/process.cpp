// Processes, the program's own command line and console, quitting, pipes.
#include <windows.h>
#include <process.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/paths.h"
#include "platform/platform.h"
#include "platform/windows/command_line.h"
#include "platform/windows/text.h"

namespace nimbra::platform {

using win::asHandle;
using win::fromHandle;

// ---- this program's console ----

namespace {

bool usableHandle(HANDLE h) { return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN; }

// A GUI program gets no console. Started from one, it writes its output
// (serve mode's address line) there; output already sent to a file or pipe
// stays where it goes.
struct ParentConsole {
    ParentConsole() {
        bool out = usableHandle(GetStdHandle(STD_OUTPUT_HANDLE));
        bool err = usableHandle(GetStdHandle(STD_ERROR_HANDLE));
        if (out && err) return;
        // Fails when the parent has no console, as when started from Explorer; the streams then
        // stay as they are.
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
        // Each stream is judged alone: with stdout sent to a file, only stderr is reopened on the
        // console.
        if (!out && std::freopen("CONOUT$", "w", stdout)) std::setvbuf(stdout, nullptr, _IOLBF, 4096);
        if (!err && std::freopen("CONOUT$", "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
};
// In this file because main always reaches it (prepareQuitSignals).
const ParentConsole parentConsole;

}  // namespace

// ---- quitting ----

namespace {
HANDLE quitEvent() {
    // Manual-reset: once set it stays set, so a wait that begins after the signal returns at once.
    static HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return e;
}
std::mutex quitMu;
std::function<void()> quitCallback;  // quitMu
BOOL WINAPI onConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            // Set even when no callback is registered, so a thread in waitForQuitSignal wakes
            // either way.
            SetEvent(quitEvent());
            // The handler runs on a thread of the system's; the callback, once,
            // on one of its own.
            std::function<void()> quit;
            {
                std::lock_guard lk(quitMu);
                // Taken out under the lock, so a second Ctrl+C finds nothing to run. It is started
                // after the lock is released, so the job may call onQuitSignal itself.
                quit = std::exchange(quitCallback, nullptr);
            }
            if (quit) runOnNewThread(std::move(quit));
            // TRUE marks the event as handled; otherwise the default handler would end the process
            // on Ctrl+C before the quit could run.
            return TRUE;
        }
        default:
            return FALSE;
    }
}
}  // namespace

void prepareQuitSignals() {
    // Creates the event before the handler can need it.
    quitEvent();
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void waitForQuitSignal() { WaitForSingleObject(quitEvent(), INFINITE); }

// Replaces an earlier callback. A signal that came before this call has set the event but doesn't
// run the new callback; only a later signal does.
void onQuitSignal(std::function<void()> quit) {
    {
        std::lock_guard lk(quitMu);
        quitCallback = std::move(quit);
    }
    quitEvent();
    // Installed after the callback is stored, so a signal arriving right away finds it. A second
    // registration does no harm: the first handler to return TRUE ends the chain.
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void quietBrokenPipes() {}

// ---- threads ----

namespace {
unsigned __stdcall runJob(void* arg) {
    // Takes over the heap copy made by runOnNewThread and frees it when the job is done.
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(arg));
    try {
        (*job)();
    } catch (...) {
        // An exception must not leave the thread function into the C runtime, so it ends the
        // program here.
        std::terminate();
    }
    return 0;
}
}  // namespace

bool runOnNewThread(std::function<void()> job) {
    // On the heap because the job outlives this call; the new thread becomes its owner.
    auto* owned = new std::function<void()>(std::move(job));
    // _beginthreadex, not CreateThread: the job uses the C runtime.
    auto h = _beginthreadex(nullptr, 0, runJob, owned, 0, nullptr);
    // _beginthreadex reports failure as 0. The thread never ran, so the copy is still ours to
    // delete.
    if (h == 0) {
        delete owned;
        return false;
    }
    // Closing the handle doesn't stop the thread. It runs on detached, and nobody can join it.
    CloseHandle(reinterpret_cast<HANDLE>(h));
    return true;
}

// ---- handles and pipes ----

void closeHandle(NativeHandle h) {
    if (h != kNoHandle && h != 0) CloseHandle(asHandle(h));
}

Result<ChildPipe> childPipe(PipeDirection direction) {
    static std::atomic<unsigned> counter{0};
    wchar_t name[128];
    // The process id separates programs and the counter separates pipes within one: the second
    // pipe of process 4120 begins nimbra-4120-1.
    std::swprintf(name, 128, L"\\\\.\\pipe\\nimbra-%lu-%u-%lu", GetCurrentProcessId(), counter.fetch_add(1),
                  static_cast<unsigned long>(GetTickCount()));
    // The two ends mirror each other: for ToChild we open outbound and the child's end is opened
    // for reading.
    const bool toChild = direction == PipeDirection::ToChild;
    // Our end: the server of a single-instance, local-only byte pipe,
    // overlapped for Asio; not inheritable.
    HANDLE ours = CreateNamedPipeW(
        name, (toChild ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 1 << 16, 0, nullptr);
    if (ours == INVALID_HANDLE_VALUE) return err("创建管道失败：{}", win::lastErrorText());
    ChildPipe p;
    p.ours.reset(fromHandle(ours));
    // The child's end: a plain (synchronous) client handle. Opening it
    // connects the pipe.
    HANDLE theirs = CreateFileW(name, toChild ? GENERIC_READ : GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (theirs == INVALID_HANDLE_VALUE) return err("打开管道失败：{}", win::lastErrorText());
    // Opened without security attributes, so not inheritable yet; startProcess turns that on for
    // the handles it is told to pass.
    p.theirs.reset(fromHandle(theirs));
    return p;
}

// ---- processes ----

struct ProcessHandle {
    // While this handle is open Windows doesn't reuse the process id, so id keeps naming the same
    // process even after it ends.
    HANDLE h = nullptr;
    DWORD id = 0;
    ProcessHandle(HANDLE handle, DWORD pid) : h(handle), id(pid) {}
    // Two copies would close the same handle twice; owners share one object through shared_ptr
    // instead.
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle() {
        if (h) CloseHandle(h);
    }
};

int Process::id() const { return h_ ? static_cast<int>(h_->id) : 0; }

bool Process::alive() const {
    if (!h_ || !h_->h) return false;
    // A process handle becomes signalled when the process ends, so a zero wait that times out
    // means it still runs. A failed wait counts as not alive.
    return WaitForSingleObject(h_->h, 0) == WAIT_TIMEOUT;
}

void Process::kill() const {
    // Ends the process with exit code 1, without letting it clean up; its own children are not
    // touched. Termination may complete after this returns.
    if (h_ && h_->h) TerminateProcess(h_->h, 1);
}

int currentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

Result<fs::path> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return err("无法获取程序路径：{}", win::lastErrorText());
        // The count leaves out the terminator, so a path that fits gives less than the buffer
        // size. A count equal to the size means it was cut, and the buffer doubles: 260, 520,
        // 1040.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> commandLineArgs() {
    auto all = win::splitCommandLine(GetCommandLineW());
    // The first entry is the program itself, not an argument.
    if (!all.empty()) all.erase(all.begin());
    return all;
}

namespace {

// This user's SID, as a token gives it.
std::vector<BYTE> tokenUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // Expected to fail: it only fetches the size needed. If size stays 0, the check below returns
    // empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    bool ok = size && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    if (!ok) return {};
    auto* tu = reinterpret_cast<TOKEN_USER*>(buf.data());
    // User.Sid points into buf, so the SID's bytes are copied out. They are self-contained, which
    // lets userProcesses compare two users with ==.
    DWORD len = GetLengthSid(tu->User.Sid);
    return std::vector<BYTE>(static_cast<BYTE*>(tu->User.Sid), static_cast<BYTE*>(tu->User.Sid) + len);
}

// Another process's command line, from its process parameters: the
// documented winternl.h structures, read with ReadProcessMemory. Windows
// offers no other documented call for another process's command line.
std::wstring processCommandLine(HANDLE h) {
    PROCESS_BASIC_INFORMATION pbi{};
    ULONG len = 0;
    // Returns an NTSTATUS, 0 for success. PebBaseAddress is an address in the other process and
    // must not be dereferenced here; each step below copies a structure over and follows its
    // pointer with another read.
    if (NtQueryInformationProcess(h, ProcessBasicInformation, &pbi, sizeof pbi, &len) != 0 || !pbi.PebBaseAddress)
        return {};
    PEB peb{};
    SIZE_T got = 0;
    if (!ReadProcessMemory(h, pbi.PebBaseAddress, &peb, sizeof peb, &got) || !peb.ProcessParameters) return {};
    RTL_USER_PROCESS_PARAMETERS params{};
    if (!ReadProcessMemory(h, peb.ProcessParameters, &params, sizeof params, &got)) return {};
    const UNICODE_STRING& cl = params.CommandLine;
    // Length counts bytes without a terminator: 24 means 12 characters.
    if (!cl.Buffer || cl.Length == 0 || cl.Length > 65534) return {};
    std::wstring out(cl.Length / sizeof(wchar_t), L'\0');
    if (!ReadProcessMemory(h, cl.Buffer, out.data(), cl.Length, &got)) return {};
    out.resize(got / sizeof(wchar_t));
    return out;
}

}  // namespace

std::vector<ProcessInfo> userProcesses() {
    std::vector<ProcessInfo> out;
    auto me = tokenUser(GetCurrentProcess());
    const DWORD self = GetCurrentProcessId();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless dwSize is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        if (e.th32ProcessID == self || e.th32ProcessID == 0) continue;
        // The handle is kept in the result, so it carries every right needed later: query and read
        // for the command line, terminate for kill, synchronize for alive. A process that refuses
        // any of them is left out.
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ |
                                   PROCESS_TERMINATE | SYNCHRONIZE,
                               FALSE, e.th32ProcessID);
        if (!h) continue;
        auto owner = tokenUser(h);
        // If both token lookups failed, two empty SIDs would compare equal; the check on me keeps
        // such processes from passing as this user's.
        std::wstring line = owner == me && !me.empty() ? processCommandLine(h) : std::wstring();
        if (line.empty()) {
            // No ProcessHandle owns h yet, so this path must close it itself.
            CloseHandle(h);
            continue;
        }
        ProcessInfo p;
        p.process = Process(std::make_shared<ProcessHandle>(h, e.th32ProcessID));
        p.args = win::splitCommandLine(line);
        wchar_t image[MAX_PATH * 2];
        // In: capacity in characters. Out: the length of the path. If the query fails, the
        // snapshot's name serves instead.
        DWORD n = sizeof image / sizeof image[0];
        if (QueryFullProcessImageNameW(h, 0, image, &n)) p.exeName = win::narrow(fs::path(std::wstring(image, n)).filename().wstring());
        else p.exeName = win::narrow(e.szExeFile);
        out.push_back(std::move(p));
    }
    CloseHandle(snap);
    return out;
}

namespace {

// One start at a time: handles are inheritable only while it runs.
std::mutex startMu;

HANDLE openNul(DWORD access) {
    // TRUE makes the handle inheritable from the start, as the child's stdio must be.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// The C runtime's inherited descriptors: a count, one flag byte per
// descriptor, then the handles, packed.
std::vector<BYTE> crtDescriptors(const std::vector<HANDLE>& handles, const std::vector<BYTE>& flags) {
    int count = static_cast<int>(handles.size());
    // With four handles in a 64-bit build: 4 + 4 * (1 + 8) = 40 bytes, the handles starting at
    // offset 8. flags must have one entry per handle.
    std::vector<BYTE> block(sizeof(int) + handles.size() * (1 + sizeof(HANDLE)));
    std::memcpy(block.data(), &count, sizeof count);
    std::memcpy(block.data() + sizeof count, flags.data(), flags.size());
    BYTE* p = block.data() + sizeof count + handles.size();
    for (HANDLE h : handles) {
        // Copied bytewise because the packed handles may be unaligned: with five of them they
        // start at offset 9.
        std::memcpy(p, &h, sizeof h);
        p += sizeof h;
    }
    return block;
}

}  // namespace

Result<Process> startProcess(const fs::path& exe, const std::vector<std::string>& args, const StartOptions& options) {
    std::wstring line = win::joinCommandLine(exe.wstring(), args);
    // Declared before the guards below, so it is released after them: no other start runs while
    // this one's handles are still inheritable.
    std::lock_guard lk(startMu);

    OwnedHandle nulIn(fromHandle(openNul(GENERIC_READ)));
    OwnedHandle nulOut(fromHandle(openNul(GENERIC_WRITE)));
    OwnedHandle errFile;
    if (!options.stderrFile.empty()) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE h = CreateFileW(options.stderrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // If the file can't be opened the start goes on, with stderr sent to NUL.
        if (h != INVALID_HANDLE_VALUE) errFile.reset(fromHandle(h));
    }
    HANDLE errHandle = errFile.valid() ? asHandle(errFile.get()) : asHandle(nulOut.get());

    // Exactly these reach the child: stdio and the passed handles.
    std::vector<HANDLE> inherit{asHandle(nulIn.get()), asHandle(nulOut.get())};
    if (errFile.valid()) inherit.push_back(errHandle);
    for (NativeHandle h : options.pass) {
        if (!SetHandleInformation(asHandle(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return err("start {}: {}", pathToUtf8(exe), win::lastErrorText());
        inherit.push_back(asHandle(h));
    }
    // Clears the inherit flag on every return from here on, after success as after failure.
    struct Uninherit {
        const std::vector<NativeHandle>& pass;
        ~Uninherit() {
            for (NativeHandle h : pass) SetHandleInformation(asHandle(h), HANDLE_FLAG_INHERIT, 0);
        }
    } uninherit{options.pass};
    // The handle list should name each handle once. The first occurrence stays and later ones are
    // nulled, then erased: a, b, a becomes a, b.
    for (HANDLE& h : inherit)
        for (HANDLE* q = inherit.data(); q < &h; q++)
            if (*q == h) h = nullptr;
    std::erase(inherit, nullptr);

    SIZE_T attrSize = 0;
    // Expected to fail; it reports the size needed for one attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<BYTE> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
        return err("start {}: {}", pathToUtf8(exe), win::lastErrorText());
    // Declared after attrBuf, so the list is deleted before its memory is freed.
    struct Attrs {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~Attrs() { DeleteProcThreadAttributeList(a); }
    } attrsGuard{attrs};
    // The list keeps a pointer to inherit's storage, so the vector must not change before
    // CreateProcessW has run.
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
        return err("start {}: {}", pathToUtf8(exe), win::lastErrorText());

    STARTUPINFOEXW si{};
    // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = asHandle(nulIn.get());
    si.StartupInfo.hStdOutput = asHandle(nulOut.get());
    si.StartupInfo.hStdError = errHandle;
    si.lpAttributeList = attrs;
    std::vector<BYTE> crt;
    if (!options.pass.empty()) {
        // FOPEN 0x01, FPIPE 0x08, FDEV 0x40: what the C runtime records.
        std::vector<HANDLE> fds{asHandle(nulIn.get()), asHandle(nulOut.get()), errHandle};
        // 0x41 is FOPEN with FDEV, for NUL; a stderr file gets FOPEN alone. Pipes below get 0x09,
        // FOPEN with FPIPE.
        std::vector<BYTE> flags{0x41, 0x41, static_cast<BYTE>(errFile.valid() ? 0x01 : 0x41)};
        for (NativeHandle h : options.pass) {
            fds.push_back(asHandle(h));
            flags.push_back(GetFileType(asHandle(h)) == FILE_TYPE_PIPE ? 0x09 : 0x01);
        }
        crt = crtDescriptors(fds, flags);
        si.StartupInfo.cbReserved2 = static_cast<WORD>(crt.size());
        si.StartupInfo.lpReserved2 = crt.data();
    }

    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    // A detached child has no console and a process group of its own, so it is cut off from our
    // console's Ctrl+C. Otherwise a console program runs with its window hidden.
    flags |= options.detached ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW;
    PROCESS_INFORMATION pi{};
    std::wstring dir = options.workDir.wstring();
    // With no application name, Windows takes the program from the start of line, which must be
    // writable. TRUE allows inheritance, but the handle list narrows it to inherit. An empty
    // workDir means our current directory.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
        return err("start {}: {}", pathToUtf8(exe), win::lastErrorText());
    CloseHandle(pi.hThread);
    return Process(std::make_shared<ProcessHandle>(pi.hProcess, pi.dwProcessId));
}

}  // namespace nimbra::platform
