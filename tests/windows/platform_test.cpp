// Checks of the Windows side of the platform seam, run under Wine by
// scripts/build-windows (a private prefix) as
//   nimbra_windows_tests.exe [NAME...]
// The same executable is the child the process checks start:
//   nimbra_windows_tests.exe --child-args FILE ARGS...   writes ARGS to FILE
//   nimbra_windows_tests.exe --child-pipe TEXT           writes TEXT to descriptor 3
//   nimbra_windows_tests.exe --child-sleep MARK...       waits to be ended
//   nimbra_windows_tests.exe --child-windows TITLE FILE  shows windows (the
//       last titled TITLE), writes "shown" (or "no display") to FILE, waits
#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "platform/files.h"
#include "platform/pipe_stream.h"
#include "platform/platform.h"
#include "platform/windows/command_line.h"
#include "platform/windows/dialog_owner.h"
#include "platform/windows/text.h"

using namespace nimbra;
namespace plat = nimbra::platform;
using plat::win::narrow;
using plat::win::widen;

namespace {

int failures = 0;
std::string current;

void fail(const char* file, int line, const std::string& what) {
    ++failures;
    std::printf("  FAIL %s:%d: %s\n", file, line, what.c_str());
    std::fflush(stdout);
}
#define CHECK(cond)                                 \
    do {                                            \
        if (!(cond)) fail(__FILE__, __LINE__, #cond); \
    } while (0)
#define CHECK_EQ(a, b)                                                                                     \
    do {                                                                                                   \
        auto&& va_ = (a);                                                                                  \
        auto&& vb_ = (b);                                                                                  \
        if (!(va_ == vb_)) fail(__FILE__, __LINE__, std::string(#a " == " #b ": ") + show(va_) + " vs " + show(vb_)); \
    } while (0)

std::string show(const std::string& s) { return "\"" + s + "\""; }
std::string show(const fs::path& p) { return show(narrow(p.wstring())); }
std::string show(int v) { return std::to_string(v); }
std::string show(size_t v) { return std::to_string(v); }
std::string show(const std::vector<std::string>& v) {
    std::string s = "[";
    for (auto& x : v) s += show(x) + ",";
    return s + "]";
}

// A fresh folder under the prefix's temp folder, with Chinese and spaces.
fs::path scratch(const std::string& name) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    fs::path p = fs::path(tmp) / widen("nimbra 检查 " + name + " " + std::to_string(GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p);
    return p;
}

fs::path self() { return *plat::executablePath(); }

std::string readAllText(const fs::path& p) {
    auto r = readFile(p);
    return r.ok() ? *r : std::string("<unreadable>");
}

void waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 200 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// ---- checks ----

void dpapiStoredForm() {
    const std::string plain = "sk-密钥 with spaces\n";
    auto stored = plat::protect(plain);
    CHECK(stored.ok());
    if (!stored.ok()) return;
    std::string raw;
    CHECK(base64Decode(*stored, raw));  // Base64 text
    CHECK(raw.find("sk-") == std::string::npos);
    auto back = plat::unprotect(*stored);
    CHECK(back.ok());
    if (back.ok()) CHECK_EQ(*back, plain);
    // Two protections differ (DPAPI salts), both unprotect.
    auto again = plat::protect(plain);
    CHECK(again.ok() && *again != *stored);
    // Values that are not ours: a legacy plain key, Base64 that is no DPAPI
    // blob, a blob with one byte changed.
    CHECK(!plat::unprotect("sk-legacy-plain-value").ok());
    CHECK(!plat::unprotect(base64Encode("just some bytes, not a blob")).ok());
    raw[raw.size() - 1] ^= 0x20;  // in the blob's signature
    CHECK(!plat::unprotect(base64Encode(raw)).ok());
    CHECK(!plat::unprotect("").ok());
    auto empty = plat::protect("");
    CHECK(empty.ok() && plat::unprotect(*empty).ok() && plat::unprotect(*empty)->empty());
}

void registryProxyForms() {
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    struct Case {
        long enable;  // -1: value missing
        const wchar_t* server;  // nullptr: value missing
        const char* want;
    } cases[] = {
        {1, L"127.0.0.1:7890", "127.0.0.1:7890"},
        {1, L"  127.0.0.1:7890 ", "127.0.0.1:7890"},
        {1, L"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
        {1, L"socks5://127.0.0.1:7891", "socks5://127.0.0.1:7891"},
        {1, L"http=127.0.0.1:1;https=127.0.0.1:2;ftp=127.0.0.1:3", "127.0.0.1:2"},
        {1, L"ftp=a:1; http=127.0.0.1:8080 ", "127.0.0.1:8080"},
        {1, L"http=http://127.0.0.1:8080;https=https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {1, L"socks=127.0.0.1:1080", "socks=127.0.0.1:1080"},
        {1, L"", ""},
        {1, nullptr, ""},
        {0, L"127.0.0.1:7890", ""},
        {-1, L"127.0.0.1:7890", ""},
    };
    for (const auto& c : cases) {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"ProxyEnable");
        RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"ProxyServer");
        if (c.enable >= 0) {
            DWORD v = static_cast<DWORD>(c.enable);
            CHECK(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"ProxyEnable", REG_DWORD, &v, sizeof v) == ERROR_SUCCESS);
        }
        if (c.server)
            CHECK(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"ProxyServer", REG_SZ, c.server,
                                  static_cast<DWORD>((wcslen(c.server) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS);
        CHECK_EQ(plat::desktopProxy(), std::string(c.want));
    }
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"ProxyEnable");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"ProxyServer");
}

const std::vector<std::string> kAwkward = {
    "plain",
    "",
    "two words",
    "tab\there",
    "quote\"inside",
    "\"quoted\"",
    "trailing backslash\\",
    "C:\\Program Files\\",
    "C:\\path\\no spaces\\",
    "back\\\\\"slash quote",
    "\\\\server\\share\\",
    "中文 参数 晴岚",
    "--user-data-dir=C:\\Users\\张 三\\AppData\\Local\\nimbra-simplified\\webview",
    "a\\\\b",
    "\\\"",
    "\"",
    "  leading and trailing  ",
    "%PATH%",
    "^&|<>",
};

void quotingRoundTrip() {
    const std::wstring program = L"C:\\Program Files\\程序\\nimbra.exe";
    auto line = plat::win::joinCommandLine(program, kAwkward);
    auto back = plat::win::splitCommandLine(line);
    std::vector<std::string> want{narrow(program)};
    want.insert(want.end(), kAwkward.begin(), kAwkward.end());
    CHECK_EQ(back, want);
    // One at a time, so that a failure names its argument.
    for (const auto& a : kAwkward) {
        auto one = plat::win::splitCommandLine(L"x " + plat::win::quoteArgument(widen(a)));
        CHECK_EQ(one, (std::vector<std::string>{"x", a}));
    }
    // Plain arguments stay unquoted.
    CHECK(plat::win::quoteArgument(L"--serve=0") == L"--serve=0");
}

// The child reads its own command line with the C runtime's rules.
void quotingThroughAChild() {
    auto dir = scratch("参数");
    auto out = dir / L"args.txt";
    std::vector<std::string> args{"--child-args", narrow(out.wstring())};
    args.insert(args.end(), kAwkward.begin(), kAwkward.end());
    plat::StartOptions o;
    o.detached = false;
    auto p = plat::startProcess(self(), args, o);
    CHECK(p.ok());
    if (!p.ok()) return;
    waitFor([&] { return !p->alive(); });
    std::vector<std::string> got;
    auto text = readAllText(out);
    for (size_t start = 0, i; (i = text.find('\0', start)) != std::string::npos; start = i + 1)
        got.push_back(text.substr(start, i - start));
    CHECK_EQ(got, kAwkward);
}

void startFailsForMissingProgram() {
    auto p = plat::startProcess(scratch("缺少") / L"没有这个程序.exe", {});
    CHECK(!p.ok());
}

void atomicReplace() {
    auto dir = scratch("替换");
    auto file = dir / L"设置 文件.json";
    CHECK(writeFileAtomic(file, "old").ok());
    CHECK_EQ(readAllText(file), std::string("old"));
    // Replaced while a reader holds the old file open for a moment (another
    // thread reading the settings): the replace waits it out.
    HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    CHECK(reader != INVALID_HANDLE_VALUE);
    std::thread closer([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CloseHandle(reader);
    });
    CHECK(writeFileAtomic(file, "新的内容").ok());
    closer.join();
    CHECK_EQ(readAllText(file), std::string("新的内容"));
    // A holder that refuses deletion throughout: the replace fails, the old
    // file stays whole and no temp file is left behind.
    HANDLE locker = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    CHECK(locker != INVALID_HANDLE_VALUE);
    CHECK(!writeFileAtomic(file, "never").ok());
    CloseHandle(locker);
    CHECK_EQ(readAllText(file), std::string("新的内容"));
    auto entries = listFolder(dir);
    CHECK_EQ(entries.size(), size_t(1));
    if (!entries.empty()) CHECK_EQ(entries[0].name, std::string("设置 文件.json"));
    CHECK(appendToFile(dir / L"日志.txt", "一\n").ok());
    CHECK(appendToFile(dir / L"日志.txt", "二\n").ok());
    CHECK_EQ(readAllText(dir / L"日志.txt"), std::string("一\n二\n"));
}

void foldersWithChineseNames() {
    auto dir = scratch("用户");
    auto roaming = dir / L"张 三\\漫游";
    auto local = dir / L"张 三\\本地";
    SetEnvironmentVariableW(L"AppData", roaming.c_str());
    SetEnvironmentVariableW(L"LocalAppData", local.c_str());
    SetEnvironmentVariableW(L"USERPROFILE", (dir / L"张 三").c_str());
    CHECK_EQ(plat::roamingAppDataDir(), roaming);
    CHECK_EQ(plat::dataDir(), roaming / L"nimbra-simplified");
    CHECK_EQ(plat::cacheDir(), local / L"nimbra-simplified");
    CHECK_EQ(plat::desktopDir(), dir / L"张 三\\Desktop");
    auto profile = plat::dataDir() / L"profiles\\店铺 一";
    CHECK(makePrivateDirs(profile).ok());
    CHECK(fs::is_directory(profile));
    CHECK(writeFileAtomic(profile / L"config.json", "{\"名\":1}").ok());
    CHECK_EQ(readAllText(profile / L"config.json"), std::string("{\"名\":1}"));
    auto entries = listFolder(plat::dataDir() / L"profiles");
    CHECK(entries.size() == 1 && entries[0].name == "店铺 一" && entries[0].kind == FolderEntry::Kind::Folder);
    auto clash = plat::clashConfigFolders();
    CHECK(!clash.empty() && clash.front() == dir / L"张 三\\.config\\clash");
    // Without the variables, the Known Folders answer.
    SetEnvironmentVariableW(L"AppData", nullptr);
    SetEnvironmentVariableW(L"LocalAppData", nullptr);
    SetEnvironmentVariableW(L"USERPROFILE", nullptr);
    CHECK(!plat::roamingAppDataDir().empty() && plat::roamingAppDataDir().is_absolute());
    CHECK(!plat::localAppDataDir().empty() && plat::localAppDataDir() != plat::roamingAppDataDir());
    CHECK(!plat::userProfileDir().empty());
    CHECK(!plat::desktopDir().empty());
}

void privateFilesAndLock() {
    auto dir = scratch("私有");
    auto own = dir / L"更新";
    CHECK(plat::makeOwnPrivateDir(own).ok());
    CHECK(plat::makeOwnPrivateDir(own).ok());  // ours already
    auto f = plat::PrivateFile::create(own / L"包.bin");
    CHECK(f.ok());
    if (f.ok()) {
        CHECK(f->write("abc").ok());
        CHECK_EQ(*f->readAll(100), std::string("abc"));
        CHECK(f->write("def").ok());  // goes on at the end after the read
        CHECK_EQ(*f->readAll(100), std::string("abcdef"));
        CHECK(!f->readAll(3).ok());
        CHECK(f->close().ok());
    }
    CHECK(!plat::PrivateFile::create(own / L"包.bin").ok());  // exists
    CHECK(plat::PrivateFile::create(own / L"包.bin", false, true).ok());
    CHECK_EQ(*plat::readFileNoFollow(own / L"包.bin", 100), std::string(""));

    auto lockPath = dir / L"锁";
    auto a = plat::FileLock::tryAcquire(lockPath);
    CHECK(a.held());
    auto b = plat::FileLock::tryAcquire(lockPath);
    CHECK(!b.held());
    a = plat::FileLock();
    CHECK(plat::FileLock::tryAcquire(lockPath).held());
}

// The DevTools pipe's way: our end overlapped for Asio, the child's end as
// its C runtime descriptor 3.
void pipeToAChild() {
    auto pipe = plat::childPipe(plat::PipeDirection::FromChild);
    CHECK(pipe.ok());
    if (!pipe.ok()) return;
    plat::StartOptions o;
    o.detached = false;
    o.pass = {pipe->theirs.get()};
    auto p = plat::startProcess(self(), {"--child-pipe", "来自子进程 hello"}, o);
    CHECK(p.ok());
    if (!p.ok()) return;
    pipe->theirs.reset();  // the child holds the only writing end now
    boost::asio::io_context io;
    plat::PipeStream stream(io);
    plat::assignPipe(stream, std::move(pipe->ours));
    std::string got;
    std::array<char, 256> buf;
    std::function<void(boost::system::error_code, size_t)> onRead = [&](boost::system::error_code ec, size_t n) {
        got.append(buf.data(), n);
        if (!ec) stream.async_read_some(boost::asio::buffer(buf), onRead);
    };
    stream.async_read_some(boost::asio::buffer(buf), onRead);
    io.run_for(std::chrono::seconds(20));
    CHECK_EQ(got, std::string("来自子进程 hello"));
}

void findAndEndAProcess() {
    const std::string mark = "--标记 " + std::to_string(GetCurrentProcessId());
    auto p = plat::startProcess(self(), {"--child-sleep", mark});
    CHECK(p.ok());
    if (!p.ok()) return;
    CHECK(p->alive());
    CHECK(p->id() != 0 && p->id() != plat::currentProcessId());
    plat::Process found;
    waitFor([&] {
        for (auto& info : plat::userProcesses())
            if (info.args.size() == 3 && info.args[2] == mark) {
                CHECK_EQ(info.args[1], std::string("--child-sleep"));
                CHECK_EQ(info.exeName, narrow(self().filename().wstring()));
                CHECK_EQ(info.process.id(), p->id());
                found = info.process;
                return true;
            }
        return false;
    });
    CHECK(static_cast<bool>(found));
    for (auto& info : plat::userProcesses()) CHECK(info.process.id() != plat::currentProcessId());
    if (found) found.kill();
    waitFor([&] { return !p->alive(); });
    CHECK(!p->alive());
}

void shortcutRoundTrip() {
    auto dir = scratch("快捷方式");
    auto file = dir / widen(plat::shortcutFileName("晴岚换图助手"));
    CHECK_EQ(file.filename().wstring(), std::wstring(L"晴岚换图助手.lnk"));
    plat::Shortcut s;
    s.name = "晴岚换图助手";
    s.target = dir / L"程序 目录\\晴岚换图助手.exe";
    s.args = {"--profile", "店铺 一", "with \"quote\""};
    s.workDir = dir / L"程序 目录";
    fs::create_directories(s.workDir);
    std::ofstream(s.target).put('x');
    CHECK(plat::writeShortcut(file, s).ok());
    CHECK(plat::writeShortcut(file, s).ok());  // replaced
    auto back = plat::readShortcut(file);
    CHECK(back.ok());
    if (!back.ok()) return;
    CHECK_EQ(back->target, s.target);
    CHECK_EQ(back->args, s.args);
    CHECK_EQ(back->workDir, s.workDir);
    CHECK_EQ(back->name, s.name);
    CHECK(!fs::exists(fs::path(file) += L".tmp-lnk"));
}

void busyExecutable() {
    auto dir = scratch("运行中");
    auto exe = dir / L"运行 中.exe";
    fs::copy_file(self(), exe);
    CHECK_EQ(executableBusyReason(exe), std::string());
    auto p = plat::startProcess(exe, {"--child-sleep", "busy"});
    CHECK(p.ok());
    if (!p.ok()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CHECK(!executableBusyReason(exe).empty());
    p->kill();
    waitFor([&] { return !p->alive(); });
    waitFor([&] { return executableBusyReason(exe).empty(); });
    CHECK_EQ(executableBusyReason(exe), std::string());
}

void netErrors() {
    CHECK(plat::classifyNetError(WSAECONNREFUSED) == plat::NetError::Refused);
    CHECK(plat::classifyNetError(WSAECONNRESET) == plat::NetError::Reset);
    CHECK(plat::classifyNetError(WSAETIMEDOUT) == plat::NetError::TimedOut);
    CHECK(plat::classifyNetError(0) == plat::NetError::Other);
    // Nothing listens on port 1 of the loopback.
    CHECK(!plat::tcpConnects("127.0.0.1", 1, std::chrono::milliseconds(2000)));
}

// The dialogs' owner is the started browser's window with the app window's
// title; a hidden window and another titled one of the same process are
// passed over. Windows need a display: under Wine, run it in xvfb-run.
void dialogOwner() {
    auto dir = scratch("窗口");
    auto mark = dir / L"shown.txt";
    const std::string title = "晴岚换图助手 - 店铺 一";
    auto p = plat::startProcess(self(), {"--child-windows", title, narrow(mark.wstring())});
    CHECK(p.ok());
    if (!p.ok()) return;
    std::string shown;
    waitFor([&] {
        shown = readFile(mark, 100).valueOr("");
        return !shown.empty();
    });
    if (shown == "no display") {
        std::printf("  skipped: no display to show windows on (run it under xvfb-run)\n");
        p->kill();
        return;
    }
    CHECK_EQ(shown, std::string("shown"));
    auto pid = static_cast<DWORD>(p->id());
    HWND w = plat::win::processWindow(pid, widen(title));
    CHECK(w != nullptr);
    wchar_t text[256] = {};
    if (w) GetWindowTextW(w, text, 256);
    CHECK_EQ(narrow(text), title);
    DWORD owner = 0;
    if (w) GetWindowThreadProcessId(w, &owner);
    CHECK(owner == pid);
    // Another title: one of its visible titled windows all the same.
    HWND other = plat::win::processWindow(pid, L"不是这个标题");
    CHECK(other != nullptr && IsWindowVisible(other));
    CHECK(plat::win::processWindow(GetCurrentProcessId(), widen(title)) == nullptr);

    CHECK(plat::win::dialogOwner() == nullptr);
    plat::setDialogOwner(*p, title);
    CHECK(plat::win::dialogOwner() == w);
    plat::setDialogOwner(plat::Process(), "");
    CHECK(plat::win::dialogOwner() == nullptr);
    p->kill();
    waitFor([&] { return !p->alive(); });
}

// ---- child modes ----

int childMain(const std::vector<std::string>& args) {
    if (args[0] == "--child-args" && args.size() >= 2) {
        std::string out;
        for (size_t i = 2; i < args.size(); i++) out += args[i] + '\0';
        return writeFileAtomic(fs::path(widen(args[1])), out).ok() ? 0 : 1;
    }
    if (args[0] == "--child-pipe" && args.size() == 2) {
        intptr_t h = _get_osfhandle(3);
        if (h == -1 || h == -2) return 3;
        DWORD put = 0;
        return WriteFile(reinterpret_cast<HANDLE>(h), args[1].data(), static_cast<DWORD>(args[1].size()), &put, nullptr) ? 0 : 4;
    }
    if (args[0] == "--child-windows" && args.size() == 3) {
        fs::path mark(widen(args[2]));
        auto make = [](const std::wstring& text, bool show) {
            HWND w = CreateWindowExW(0, L"STATIC", text.c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr, nullptr,
                                     nullptr, nullptr);
            if (w && show) ShowWindow(w, SW_SHOW);
            return w;
        };
        HWND a = make(L"另一个窗口", true), b = make(L"", false), c = make(widen(args[1]), true);
        if (!a || !b || !c) return writeFileAtomic(mark, "no display").ok() ? 0 : 1;
        if (!writeFileAtomic(mark, "shown").ok()) return 1;
        auto end = GetTickCount64() + 60000;
        while (GetTickCount64() < end) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
            Sleep(20);
        }
        return 0;
    }
    if (args[0] == "--child-sleep") {
        Sleep(60000);
        return 0;
    }
    return 2;
}

}  // namespace

int main() {
    auto args = plat::commandLineArgs();
    if (!args.empty() && hasPrefix(args[0], "--child-")) return childMain(args);
    struct Check {
        const char* name;
        void (*run)();
    } checks[] = {
        {"DpapiStoredForm", dpapiStoredForm},
        {"RegistryProxyForms", registryProxyForms},
        {"QuotingRoundTrip", quotingRoundTrip},
        {"QuotingThroughAChild", quotingThroughAChild},
        {"StartFailsForMissingProgram", startFailsForMissingProgram},
        {"AtomicReplace", atomicReplace},
        {"FoldersWithChineseNames", foldersWithChineseNames},
        {"PrivateFilesAndLock", privateFilesAndLock},
        {"PipeToAChild", pipeToAChild},
        {"FindAndEndAProcess", findAndEndAProcess},
        {"ShortcutRoundTrip", shortcutRoundTrip},
        {"BusyExecutable", busyExecutable},
        {"NetErrors", netErrors},
        {"DialogOwner", dialogOwner},
    };
    int ran = 0, failed = 0;
    for (const auto& c : checks) {
        bool wanted = args.empty();
        for (auto& a : args) wanted = wanted || a == c.name;
        if (!wanted) continue;
        int before = failures;
        current = c.name;
        try {
            c.run();
        } catch (const std::exception& e) {
            fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        ++ran;
        bool ok = failures == before;
        if (!ok) ++failed;
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", c.name);
        std::fflush(stdout);
    }
    std::printf("%d checks, %d failed\n", ran, failed);
    return failed == 0 && ran > 0 ? 0 : 1;
}
