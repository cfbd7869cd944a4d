// File dialogs, message boxes, the shell (opening things, shortcuts).
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <shlobj.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/paths.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/windows/command_line.h"
#include "platform/windows/dialog_owner.h"
#include "platform/windows/text.h"

namespace nimbra::platform {

using win::narrow;
using win::widen;

namespace {

// Guards the two providers and the owner below. Each holder only copies or assigns under it;
// providers run and windows are searched after it is released, so a provider may call the setters
// here without deadlock.
std::mutex providerMu;
DialogProvider dialogProvider;
MessageProvider messageProvider;
DWORD ownerPid = 0;        // providerMu
std::wstring ownerTitle;   // providerMu

// A dialog command answers one path; more output than this is dropped (and
// the answer refused) while the command is still drained to its end.
constexpr size_t kDialogOutputMaxBytes = 64u << 10;

// Runs the command with the arguments, waits, returns its standard output.
Result<std::string> runCapture(const std::string& command, const std::vector<std::string>& args, DWORD& status) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return err("pipe: {}", win::lastErrorText());
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    OwnedHandle r(win::fromHandle(readEnd)), w(win::fromHandle(writeEnd));
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                             nullptr);
    OwnedHandle n(win::fromHandle(nul));
    // With TRUE for inheritance CreateProcessW would pass on each inheritable handle of this
    // process; the list narrows that to these two.
    HANDLE list[2] = {writeEnd, nul};
    SIZE_T size = 0;
    // The first call fails by design and only reports the size the list needs; the second sets it
    // up in the buffer, which has to outlive CreateProcessW.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<BYTE> buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
    InitializeProcThreadAttributeList(attrs, 1, 0, &size);
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof list, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul;
    si.StartupInfo.hStdOutput = writeEnd;
    si.StartupInfo.hStdError = nul;
    si.lpAttributeList = attrs;
    // CreateProcessW may write into the command line, so it gets a string of its own through
    // data().
    std::wstring line = win::joinCommandLine(widen(command), args);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                             nullptr, &si.StartupInfo, &pi);
    // Read at once, since the cleanup calls that follow may change the last error.
    DWORD e = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    // This process must drop its write end before reading: the pipe reports its end only when the
    // last write handle closes, so the loop below would otherwise never finish.
    w.reset();
    if (!ok) return err("start {}: {}", command, win::errorText(e));
    CloseHandle(pi.hThread);
    std::string out;
    bool tooLong = false;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        // Exactly 65536 bytes still pass. A chunk that would go over is left out whole; a smaller
        // one after it may still be added, which does not matter because tooLong refuses the
        // answer.
        if (out.size() + got > kDialogOutputMaxBytes) tooLong = true;
        else out.append(chunk, got);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Stays 1, a failure, if the exit code cannot be read.
    status = 1;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    if (tooLong) return err("{} 的输出过长（超过 {} KiB）", command, kDialogOutputMaxBytes >> 10);
    return out;
}

// The command gets the kind, title, start folder and default name at fixed positions, then one
// "name|pattern" argument for each filter. Empty values keep their place, since quoteArgument
// turns them into a pair of quotes.
Result<std::string> commandDialog(const std::string& command, const DialogRequest& req) {
    // Indexed by the number of the DialogKind, so the order has to follow that enum.
    static const char* kinds[] = {"open", "save", "folder"};
    std::vector<std::string> args{kinds[static_cast<int>(req.kind)], req.title, req.startDir, req.defaultName};
    for (auto& f : req.filters) args.push_back(f.name + "|" + f.pattern);
    DWORD status = 0;
    NIMBRA_TRY(out, runCapture(command, args, status));
    // A nonzero exit counts as cancelled: an empty path, as nativeDialog gives, and not an error.
    if (status != 0) return std::string();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string dialogCommand() {
    auto v = win::envVar(L"NIMBRA_DIALOG_COMMAND");
    return narrow(v);
}

// COM's dialogs and shell objects want a single-threaded apartment: each use
// runs on a thread of its own that has one.
template <class F>
auto onComThread(F f) -> decltype(f()) {
    decltype(f()) result = err("COM 初始化失败");
    std::thread t([&] {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        if (FAILED(hr)) {
            result = err("COM 初始化失败：{}", win::errorText(static_cast<DWORD>(hr)));
            return;
        }
        // The COM pointers are locals of f, so they are released when it returns, before
        // CoUninitialize ends the apartment.
        result = f();
        CoUninitialize();
    });
    // Waiting here keeps the references captured by the thread and by f valid, and makes the call
    // block until the dialog or shell work is done.
    t.join();
    return result;
}

// Owns one COM reference and releases it at the end of its scope. put and putVoid hand out the
// address without releasing what is held, so use them on an empty pointer only.
template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    T** put() { return &p; }
    void** putVoid() { return reinterpret_cast<void**>(&p); }
};

std::string hrText(HRESULT hr) { return win::errorText(static_cast<DWORD>(hr)); }

// The Windows file dialog: IFileOpenDialog for opening and folders,
// IFileSaveDialog for saving, titled and filtered as asked.
Result<std::string> nativeDialog(const DialogRequest& req) {
    return onComThread([&req]() -> Result<std::string> {
        ComPtr<IFileDialog> dlg;
        HRESULT hr = req.kind == DialogKind::Save
                         ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog, dlg.putVoid())
                         : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog, dlg.putVoid());
        if (FAILED(hr)) return err("无法打开文件对话框：{}", hrText(hr));
        FILEOPENDIALOGOPTIONS opts = 0;
        dlg->GetOptions(&opts);
        // FOS_FORCEFILESYSTEM limits the choice to items with a file system path, which
        // GetDisplayName asks for at the end; FOS_NOCHANGEDIR keeps the process's working folder.
        opts |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
        if (req.kind == DialogKind::Folder) opts |= FOS_PICKFOLDERS;
        if (req.kind == DialogKind::Open) opts |= FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST;
        if (req.kind == DialogKind::Save) opts |= FOS_OVERWRITEPROMPT;
        dlg->SetOptions(opts);
        if (!req.title.empty()) dlg->SetTitle(widen(req.title).c_str());
        // The filter specs hold bare pointers into these strings, so both vectors are filled
        // completely before the first c_str() is taken and live until after Show.
        std::vector<std::wstring> names, patterns;
        for (auto& f : req.filters) {
            names.push_back(widen(f.name));
            patterns.push_back(widen(f.pattern));
        }
        if (req.kind != DialogKind::Folder && !names.empty()) {
            std::vector<COMDLG_FILTERSPEC> specs;
            for (size_t i = 0; i < names.size(); i++) specs.push_back({names[i].c_str(), patterns[i].c_str()});
            dlg->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
            dlg->SetFileTypeIndex(1);
            // "*.xlsx;*.xls" -> "xlsx", added when the user types no extension.
            const auto& first = patterns.front();
            // Here find gives 6, so 4 characters are taken after "*.". With a single pattern such
            // as "*.csv" find gives npos, and the count is large enough to reach the end.
            if (first.rfind(L"*.", 0) == 0) dlg->SetDefaultExtension(first.substr(2, first.find(L';') - 2).c_str());
        }
        if (!req.startDir.empty()) {
            ComPtr<IShellItem> folder;
            if (SUCCEEDED(SHCreateItemFromParsingName(widen(req.startDir).c_str(), nullptr, IID_IShellItem, folder.putVoid())))
                dlg->SetFolder(folder.p);
        }
        if (!req.defaultName.empty()) dlg->SetFileName(widen(req.defaultName).c_str());
        hr = dlg->Show(win::dialogOwner());
        if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
        if (FAILED(hr)) return err("文件对话框失败：{}", hrText(hr));
        ComPtr<IShellItem> item;
        hr = dlg->GetResult(item.put());
        if (FAILED(hr)) return err("文件对话框失败：{}", hrText(hr));
        PWSTR path = nullptr;
        hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
        if (FAILED(hr)) return err("文件对话框失败：{}", hrText(hr));
        std::string out = narrow(path);
        CoTaskMemFree(path);
        return out;
    });
}

}  // namespace

namespace win {

// Walks the top-level windows and keeps the first match of each rank. With title "Shop", a window
// "Shop - Home" is remembered as holding and as any, while a later "Shop" is exact and ends the
// walk.
HWND processWindow(DWORD pid, const std::wstring& title) {
    struct Search {
        DWORD pid;
        const std::wstring& title;
        HWND exact = nullptr, holding = nullptr, any = nullptr;
    } search{pid, title};
    // The browser's top-level windows: its app window, and hidden helpers
    // without a title, which cannot own anything the seller sees.
    EnumWindows(
        [](HWND w, LPARAM param) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(param);
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid != s.pid || !IsWindowVisible(w)) return TRUE;
            wchar_t buf[512];
            int n = GetWindowTextW(w, buf, static_cast<int>(std::size(buf)));
            if (n <= 0) return TRUE;
            std::wstring text(buf, static_cast<size_t>(n));
            // An empty title skips both title tests, since find would match it in every text; the
            // first visible window with a title is then the answer.
            if (!s.title.empty() && text == s.title) {
                s.exact = w;
                return FALSE;
            }
            if (!s.holding && !s.title.empty() && text.find(s.title) != std::wstring::npos) s.holding = w;
            if (!s.any) s.any = w;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.exact ? search.exact : search.holding ? search.holding : search.any;
}

HWND dialogOwner() {
    DWORD pid;
    std::wstring title;
    {
        std::lock_guard lk(providerMu);
        pid = ownerPid;
        title = ownerTitle;
    }
    return pid ? processWindow(pid, title) : nullptr;
}

}  // namespace win

void setDialogOwner(const Process& browser, const std::string& title) {
    std::lock_guard lk(providerMu);
    ownerPid = browser ? static_cast<DWORD>(browser.id()) : 0;
    ownerTitle = ownerPid ? widen(title) : std::wstring();
}

// An empty provider takes the installed one away, and runDialog falls back to the Windows dialog.
void setDialogProvider(DialogProvider p) {
    std::lock_guard lk(providerMu);
    dialogProvider = std::move(p);
}

void setMessageProvider(MessageProvider p) {
    std::lock_guard lk(providerMu);
    messageProvider = std::move(p);
}

// Without an installed provider the Windows dialog itself answers: it needs
// no window of ours.
Result<std::string> runDialog(const DialogRequest& req) {
    // The command from the environment comes first, even before an installed provider.
    auto cmd = dialogCommand();
    if (!cmd.empty()) return commandDialog(cmd, req);
    DialogProvider p;
    {
        std::lock_guard lk(providerMu);
        p = dialogProvider;
    }
    if (p) return p(req);
    return nativeDialog(req);
}

// Tells callers whether the save dialog has already asked about overwriting. nativeDialog asks
// through FOS_OVERWRITEPROMPT, while a command only returns a path. An installed provider counts
// as asking, since only the command is checked.
bool saveDialogConfirmsOverwrite() { return dialogCommand().empty(); }

// True only for Yes, unless a provider gives its own answer: a box with just OK returns IDOK,
// hence false.
bool messageBox(MessageKind kind, const std::string& title, const std::string& text) {
    MessageProvider p;
    {
        std::lock_guard lk(providerMu);
        p = messageProvider;
    }
    if (p) return p(kind, title, text);
    std::cerr << title << ": " << text << std::endl;
    // Owned by the program's window when it shows one; otherwise (the
    // already-running notice, a start that failed) in front of every window,
    // since nothing of ours is on the screen to bring it up.
    HWND owner = win::dialogOwner();
    UINT type = MB_SETFOREGROUND | (owner ? 0 : MB_TOPMOST) |
                (kind == MessageKind::Question ? MB_YESNO | MB_ICONQUESTION : MB_OK | MB_ICONINFORMATION);
    return MessageBoxW(owner, widen(text).c_str(), widen(title).c_str(), type) == IDYES;
}

Status openExternal(const std::string& target) {
    // The HINSTANCE from ShellExecuteW is really a number: above 32 means success.
    auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) return err("无法打开 {}：{}", target, win::errorText(GetLastError()));
    return okStatus();
}

// ---- desktop shortcut ----

std::string shortcutFileName(const std::string& name) { return name + ".lnk"; }

Status writeShortcut(const fs::path& file, const Shortcut& s) {
    // Saved beside the file under a temporary name, then renamed over it.
    fs::path tmp = file;
    // Beside the file means on the same volume, so the move is a plain rename. "Shop.lnk" is saved
    // as "Shop.lnk.tmp-lnk".
    tmp += L".tmp-lnk";
    Status saved = onComThread([&]() -> Status {
        ComPtr<IShellLinkW> link;
        HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid());
        if (FAILED(hr)) return err("创建快捷方式失败：{}", hrText(hr));
        link->SetPath(s.target.c_str());
        // An empty program makes the line start with two quotes and a space, 3 characters to cut:
        // "" --app becomes --app. Without arguments only the 2 quotes exist and the result is
        // empty.
        std::wstring args = win::joinCommandLine(L"", s.args);
        args = args.size() > 3 ? args.substr(3) : std::wstring();  // without the empty program ""
        link->SetArguments(args.c_str());
        if (!s.workDir.empty()) link->SetWorkingDirectory(s.workDir.c_str());
        link->SetIconLocation((s.icon.empty() ? s.target : s.icon).c_str(), 0);
        link->SetDescription(widen(s.name).c_str());
        ComPtr<IPersistFile> pf;
        hr = link->QueryInterface(IID_IPersistFile, pf.putVoid());
        if (SUCCEEDED(hr)) hr = pf->Save(tmp.c_str(), TRUE);
        if (FAILED(hr)) return err("保存快捷方式失败：{}", hrText(hr));
        return okStatus();
    });
    if (!saved.ok()) {
        DeleteFileW(tmp.c_str());
        return saved;
    }
    if (!MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        auto text = win::lastErrorText();
        DeleteFileW(tmp.c_str());
        return err("保存快捷方式失败：{}", text);
    }
    return okStatus();
}

// Only a link that cannot be created or loaded is an error; a field that cannot be read stays
// empty, and the name falls back to the file's.
Result<Shortcut> readShortcut(const fs::path& file) {
    return onComThread([&]() -> Result<Shortcut> {
        ComPtr<IShellLinkW> link;
        HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid());
        if (FAILED(hr)) return err("读取快捷方式失败：{}", hrText(hr));
        ComPtr<IPersistFile> pf;
        hr = link->QueryInterface(IID_IPersistFile, pf.putVoid());
        if (SUCCEEDED(hr)) hr = pf->Load(file.c_str(), STGM_READ);
        if (FAILED(hr)) return err("读取快捷方式 {} 失败：{}", pathToUtf8(file), hrText(hr));
        Shortcut s;
        wchar_t buf[INFOTIPSIZE];
        // The item list holds the target in full Unicode; the path text may
        // be stored in the ANSI code page only (Wine writes it so).
        PIDLIST_ABSOLUTE pidl = nullptr;
        if (SUCCEEDED(link->GetIDList(&pidl)) && pidl && SHGetPathFromIDListW(pidl, buf)) s.target = buf;
        CoTaskMemFree(pidl);
        if (s.target.empty() && SUCCEEDED(link->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH))) s.target = buf;
        if (SUCCEEDED(link->GetArguments(buf, INFOTIPSIZE))) {
            // splitCommandLine reads the first word as the program, under other quoting rules, so
            // "x" takes that place and is erased again: --app "a b" gives x, --app, a b and leaves
            // two arguments.
            auto all = win::splitCommandLine(std::wstring(L"x ") + buf);
            if (!all.empty()) all.erase(all.begin());
            s.args = std::move(all);
        }
        if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH))) s.workDir = buf;
        int icon = 0;
        if (SUCCEEDED(link->GetIconLocation(buf, MAX_PATH, &icon)) && buf[0] && fs::path(buf) != s.target) s.icon = buf;
        // An empty description falls back to the file name without its extension, "Shop.lnk" to
        // "Shop".
        if (SUCCEEDED(link->GetDescription(buf, INFOTIPSIZE)) && buf[0]) s.name = narrow(buf);
        else s.name = narrow(file.stem().wstring());
        return s;
    });
}

}  // namespace nimbra::platform
