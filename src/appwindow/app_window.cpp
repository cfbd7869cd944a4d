#include "appwindow/app_window.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "bridge/serve_host.h"
#include "browser/browser.h"
#include "browser/cdp.h"
#include "common/paths.h"
#include "log/debuglog.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace nimbra::appwindow {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kBrowserQuit =
    "浏览器启动后立刻退出了，无法打开窗口。请关闭所有 Edge / Chrome 窗口后再试，或用 --serve 启动后在浏览器中打开显示的地址（原因已写入诊断日志）";
const char* const kBrowserSlow =
    "浏览器迟迟没有打开窗口。请关闭所有 Edge / Chrome 窗口后再试，或用 --serve 启动后在浏览器中打开显示的地址（原因已写入诊断日志）";

constexpr milliseconds kCommand{10000};
constexpr milliseconds kNavigate{60000};
constexpr milliseconds kTick{1000};
// The profile's browser processes are gone this long after a kill.
constexpr milliseconds kKillSettle{2000};

// The app window's first page: only an app window on a page of its own is
// one (the browser refuses about:blank there), and the page's address with
// its token must not be on the browser's command line, which every local
// user can read. The window then goes to the page over the pipe.
constexpr const char* kStartPage = "app-window-start.html";

// Kept beside the browser's own files: whoever holds it owns the folder's
// window, so a browser left on the folder without its holder is a leftover.
constexpr const char* kLockName = "app-window.lock";

std::string htmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

void sleepFor(milliseconds d) { std::this_thread::sleep_for(d); }

bool waitGone(const fs::path& dir, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!profileBrowserPids(dir).empty()) {
        if (Clock::now() >= deadline) return false;
        sleepFor(milliseconds(50));
    }
    return true;
}

void killAndSettle(const fs::path& dir) {
    killProfileChrome(dir);
    waitGone(dir, kKillSettle);
}

// The page shows the window's title (the GTK window's, with the profile
// name); the browser shows the page's title on its app window.
std::string titleScript(const std::string& title) {
    return "(function(t){if(window.top!==window)return;function s(){document.title=t;}"
           "if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',s);else s();})(" +
           json(title).dump(-1, ' ', true) + ");";
}

struct Bounds {
    int width = 0, height = 0;
    std::string state;
};

Result<Bounds> windowBounds(cdp::Connection& conn, int64_t windowId) {
    NIMBRA_TRY(r, conn.call("Browser.getWindowBounds", {{"windowId", windowId}}, "", kCommand));
    auto b = r.find("bounds");
    if (b == r.end() || !b->is_object()) return err("DevTools 窗口大小无法解析");
    Bounds out;
    out.width = b->value("width", 0);
    out.height = b->value("height", 0);
    out.state = b->value("windowState", "");
    return out;
}

Status setWindowSize(cdp::Connection& conn, int64_t windowId, int width, int height) {
    auto r = conn.call("Browser.setWindowBounds",
                       {{"windowId", windowId}, {"bounds", {{"width", width}, {"height", height}}}}, "", kCommand);
    if (!r) return r.error();
    return okStatus();
}

// Waits until the browser answers on its pipe; a browser that ended closes
// the pipe, which fails the wait at once.
Status waitForBrowser(cdp::Connection& conn, const fs::path& exe, const fs::path& outFile, milliseconds limit,
                      const std::function<bool()>& stop) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !stop()) {
        auto r = conn.call("Browser.getVersion", json::object(), "", milliseconds(1000));
        if (r.ok()) return okStatus();
        if (conn.closed()) {
            // What the browser printed as it ended may still be on its way.
            sleepFor(milliseconds(100));
            auto out = readFile(outFile, 1u << 20).valueOr("");
            if (out.size() > 1500) out = out.substr(out.size() - 1500);
            dbgLog("[应用窗口] 浏览器进程已退出（{}）：{}", pathToUtf8(exe), out.empty() ? "没有输出" : out);
            return Error(kBrowserQuit);
        }
    }
    dbgLog("[应用窗口] 浏览器 {} 秒内未就绪（{}）", limit.count() / 1000, pathToUtf8(exe));
    return Error(ErrorKind::timeout, kBrowserSlow);
}

}  // namespace

std::vector<std::string> appWindowArgs(const fs::path& dataDir, int width, int height) {
    // The managed browser's flags, less those for driving a tab: a window of
    // our own blocks pop-ups as any window does.
    static const std::set<std::string> dropped = {"about:blank", "--disable-popup-blocking",
                                                  "--disable-blink-features=AutomationControlled"};
    std::vector<std::string> a;
    for (auto& f : browserLaunchArgs(dataDir, ""))
        if (!dropped.count(f)) a.push_back(f);
    // The page is Chinese on any browser language: no offer to translate it.
    a.push_back("--disable-features=Translate");
    a.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
    a.push_back("--app=" + fileURL(dataDir / kStartPage));
    return a;
}

std::string fileURL(const fs::path& path) {
    auto text = path.generic_u8string();
    std::string out = "file://";
    if (text.empty() || text[0] != u8'/') out += '/';
    static const char* hex = "0123456789ABCDEF";
    for (char8_t c8 : text) {
        auto c = static_cast<unsigned char>(c8);
        if (std::isalnum(c) || std::strchr("/-._~:", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

AppWindowHost::AppWindowHost(const bridge::Registry& reg, AppWindowOptions opt) : reg_(reg), opt_(std::move(opt)) {}

void AppWindowHost::quit() {
    {
        std::lock_guard lk(mu_);
        quit_ = true;
    }
    cv_.notify_all();
}

bool AppWindowHost::quitting() {
    std::lock_guard lk(mu_);
    return quit_;
}

Result<AppWindowEnd> AppWindowHost::run() {
    auto exe = findBrowser();
    if (exe.empty()) {
        std::string tried;
        for (auto& c : browserCandidates()) tried += " " + pathToUtf8(c);
        dbgLog("[应用窗口] 未找到浏览器，已查找：{}", tried);
        return Error(kNoBrowserText);
    }
    const fs::path& dir = opt_.dataDir;
    (void)makePrivateDirs(dir);
    auto lock = platform::FileLock::tryAcquire(dir / kLockName);
    if (!lock.held()) {
        dbgLog("[应用窗口] {} 已由另一个窗口使用", pathToUtf8(dir));
        return AppWindowEnd::AlreadyRunning;
    }
    // A browser on the folder without the lock's holder was left behind: it
    // would take our start over and hand it to itself.
    if (!profileBrowserPids(dir).empty()) killAndSettle(dir);
    cleanProfileLocks(dir);
    markProfileExitClean(dir);
    auto start = "<!DOCTYPE html><meta charset=\"utf-8\"><title>" + htmlEscape(opt_.title) + "</title>";
    NIMBRA_CHECK(writeFileAtomic(dir / kStartPage, start));

    bridge::ServeHost host(reg_, opt_.token.empty() ? bridge::newBridgeToken() : opt_.token);
    NIMBRA_TRY(port, host.bind(0));
    std::thread server([&] {
        host.run();
        {
            std::lock_guard lk(mu_);
            served_ = true;
        }
        cv_.notify_all();
    });
    if (opt_.onServing) opt_.onServing(port);
    auto shown = show(exe, host, port);
    host.stop();
    server.join();
    // Calls still running use the registry: they get a moment to end.
    bool done = host.waitForCalls(opt_.callGrace);
    if (opt_.onCallsLeft) opt_.onCallsLeft(done ? 0 : 1);
    return shown;
}

Status AppWindowHost::open(const std::shared_ptr<cdp::Connection>& connection, bridge::ServeHost& host, int port,
                           std::shared_ptr<cdp::Session>& tab, int64_t& windowId) {
    auto& conn = *connection;
    NIMBRA_TRY(target, firstPageTargetID(conn, kCommand));
    NIMBRA_TRY(session, cdp::Session::attach(connection, target, kCommand));
    tab = session;
    NIMBRA_CHECK(tab->addScriptOnNewDocument(titleScript(opt_.title), kCommand));

    NIMBRA_TRY(win, conn.call("Browser.getWindowForTarget", {{"targetId", target}}, "", kCommand));
    auto idIt = win.find("windowId");
    if (idIt == win.end() || !idIt->is_number_integer()) return err("DevTools 没有返回窗口");
    windowId = idIt->get<int64_t>();
    NIMBRA_CHECK(setWindowSize(conn, windowId, opt_.width, opt_.height));

    // The token travels over the pipe only; the page keeps it and takes it
    // out of its address.
    auto url = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + host.token();
    NIMBRA_CHECK(tab->navigate(url, kNavigate));
    {
        auto b = windowBounds(conn, windowId);
        auto t = tab->evaluate("document.title", kCommand);
        dbgLog("[应用窗口] 窗口已打开：{}×{}（{}），标题「{}」，页面 http://127.0.0.1:{}/", b ? b->width : 0,
               b ? b->height : 0, b ? b->state : b.errorText(),
               t && t->is_string() ? t->get<std::string>() : std::string(), port);
    }
    return okStatus();
}

Result<AppWindowEnd> AppWindowHost::show(const fs::path& exe, bridge::ServeHost& host, int port) {
    const fs::path& dir = opt_.dataDir;
    platform::Process process;
    auto started = startBrowser(exe, appWindowArgs(dir, opt_.width, opt_.height), opt_.outputFile, &process);
    if (!started) return wrap("启动浏览器失败", started.error());
    auto conn = *started;
    // From here every way out closes the browser: asked over the pipe first,
    // then killed after a bounded wait.
    struct CloseBrowser {
        std::shared_ptr<cdp::Connection> conn;
        const fs::path& dir;
        milliseconds wait;
        ~CloseBrowser() {
            if (!conn->closed()) (void)conn->call("Browser.close", json::object(), "", std::min(wait, kCommand));
            if (!waitGone(dir, wait)) {
                dbgLog("[应用窗口] 浏览器 {} 毫秒内未退出，结束它", wait.count());
                killAndSettle(dir);
            }
            conn->close();
            cleanProfileLocks(dir);
        }
    } closeBrowser{conn, dir, opt_.closeWait};

    NIMBRA_CHECK(waitForBrowser(*conn, exe, opt_.outputFile, opt_.startWait, [this] { return quitting(); }));
    if (quitting()) return AppWindowEnd::Closed;
    std::shared_ptr<cdp::Session> tab;
    int64_t windowId = 0;
    if (auto st = open(conn, host, port, tab, windowId); !st) {
        // The seller may close the window before it shows the page.
        if (conn->closed() || (tab && tab->ended())) {
            dbgLog("[应用窗口] 窗口在打开时被关闭：{}", st.errorText());
            return AppWindowEnd::Closed;
        }
        return st.error();
    }
    // The program's dialogs and message boxes belong to the window from now
    // on, and to none once it is gone.
    platform::setDialogOwner(process, opt_.title);
    struct ForgetOwner {
        ~ForgetOwner() { platform::setDialogOwner(platform::Process(), ""); }
    } forgetOwner;
    if (opt_.onReady) opt_.onReady(WindowContext{[this] { quit(); }});

    // The browser offers no minimum size: a window made smaller than it is
    // put back, unless the screen itself refuses the size.
    std::pair<int, int> refused{-1, -1};
    auto keepMinimum = [&] {
        auto b = windowBounds(*conn, windowId);
        if (!b || b->state != "normal") return;
        if (b->width >= opt_.minWidth && b->height >= opt_.minHeight) return;
        if (refused == std::pair{b->width, b->height}) return;
        (void)setWindowSize(*conn, windowId, std::max(b->width, opt_.minWidth), std::max(b->height, opt_.minHeight));
        auto after = windowBounds(*conn, windowId);
        if (after && (after->width < opt_.minWidth || after->height < opt_.minHeight))
            refused = {after->width, after->height};
    };
    auto listener = conn->listen([this](const cdp::Event& e) {
        if (e.method == "__closed" || e.method == "Target.targetDestroyed" || e.method == "Target.detachedFromTarget")
            cv_.notify_all();
    });
    {
        std::unique_lock lk(mu_);
        while (!quit_ && !served_ && !tab->ended()) {
            cv_.wait_for(lk, kTick);
            if (quit_ || served_ || tab->ended()) break;
            lk.unlock();
            keepMinimum();
            lk.lock();
        }
    }
    conn->unlisten(listener);
    dbgLog("[应用窗口] {}", tab->ended() ? "窗口已关闭" : "程序结束，关闭窗口");
    return AppWindowEnd::Closed;
}

}  // namespace nimbra::appwindow
