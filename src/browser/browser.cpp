#include "browser/browser.h"


#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "common/paths.h"
#include "platform/files.h"
#include "common/strings.h"
#include "store/config.h"
#include "log/debuglog.h"
#include "platform/platform.h"
#include "net/proxydetect.h"
#include "common/settings.h"
#include "browser/shopee.h"

namespace nimbra {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

BrowserTimings& browserTimings() {
    static BrowserTimings t;
    return t;
}

namespace {

const char* const kNoBrowser = "未找到 Chrome / Edge 浏览器：请先安装 Google Chrome 或 Microsoft Edge，再点一次";
const char* const kNoDisplay =
    "浏览器无法打开窗口：没有可用的图形桌面（显示器）。请在有桌面的电脑上运行本程序，再点一次";
const char* const kBrowserQuit =
    "浏览器启动后立刻退出了：请关闭所有 Chrome / Edge 窗口后再试；仍不行请重新安装浏览器（原因已写入诊断日志）";
const char* const kBrowserSlow =
    "浏览器启动超时：窗口迟迟没有就绪。请关闭所有 Chrome / Edge 窗口后再试（原因已写入诊断日志）";
const char* const kSellerUnreachable =
    "无法访问虾皮卖家中心：请检查网络连接；如需代理，请开启代理软件，或在「代理地址」里填写后重试";
const char* const kProxyRefused = "代理拒绝连接：请确认代理软件已开启，并检查「代理地址」是否填写正确";
const char* const kProxyNoRoute = "代理连不上虾皮卖家中心：请在代理软件里换一个可用的节点后重试";
const char* const kBadCookie = "SPC_CDS Cookie 无效或已过期，请重新复制；或清空该字段后改用 Chrome 窗口手动登录";
const char* const kWindowGone = "访问虾皮卖家中心失败：浏览器窗口已关闭或失去响应，请再点一次";
const char* const kNoLogin = "未检测到虾皮登录状态，请在打开的 Chrome 窗口里登录卖家中心后重试";
const char* const kBlankPage =
    "无法访问虾皮卖家中心（页面停在 about:blank/错误页）：已自动尝试系统代理和常见 Clash 端口仍未连通，请确认代理软件已开启";
const char* const kLoginExpr = "(document.cookie||'').indexOf('SPC_CDS') >= 0 ? '1' : ''";

void sleepFor(milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

bool isBrowserName(std::string name) {
    // Windows' images are "chrome.exe", "msedge.exe", in any case.
    if (name.size() > 4 && toLowerASCII(name.substr(name.size() - 4)) == ".exe")
        name = toLowerASCII(name.substr(0, name.size() - 4));
    static const std::set<std::string> names = {
        "chrome",         "chromium",         "chromium-browser", "google-chrome", "google-chrome-stable",
        "google-chrome-beta", "msedge",       "microsoft-edge",   "microsoft-edge-stable", "microsoft-edge-beta"};
    if (names.count(name)) return true;
    const char* custom = std::getenv("NIMBRA_BROWSER");
    if (!custom || !*custom) return false;
    auto own = pathToUtf8(pathFromUtf8(custom).filename());
    return own == name || toLowerASCII(own) == name + ".exe";
}

// The last lines of the browser's own output, for the diagnostic log.
std::string outputTail(const fs::path& file) {
    auto data = readFile(file, 1u << 20);
    if (!data.ok()) return "";
    std::string t = *data;
    if (t.size() > 1500) t = t.substr(t.size() - 1500);
    return trimSpace(t);
}

bool noDisplayOutput(const std::string& out) {
    for (const char* m : {"Missing X server", "cannot open display", "Failed to connect to Wayland display",
                          "failed to connect to wayland", "The platform failed to initialize"})
        if (out.find(m) != std::string::npos) return true;
    return false;
}

// Waits until the browser answers on its pipe while watching the started
// process: a browser that ended (no window possible, a broken install) fails
// at once instead of after the whole wait. Causes go to the diagnostic log;
// the seller gets plain words.
Status waitForLaunch(cdp::Connection& conn, const platform::Process& process, const fs::path& exe, const fs::path& outFile,
                     milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    int goneSeen = 0;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        auto r = conn.call("Browser.getVersion", json::object(), "",
                           std::max(milliseconds(100), std::min(left, milliseconds(1000))));
        if (r.ok()) return okStatus();
        // The pipe ends with the browser. Else two looks at the process in a
        // row: a launcher script replaces itself by exec.
        bool gone = conn.closed();
        if (!gone) {
            goneSeen = process && !process.alive() ? goneSeen + 1 : 0;
            gone = goneSeen >= 2;
        }
        if (gone) {
            // What the browser printed as it ended may still be on its way.
            sleepFor(milliseconds(100));
            auto out = outputTail(outFile);
            dbgLog("[browser] 浏览器进程已退出（{}）：{}", pathToUtf8(exe), out.empty() ? "没有输出" : out);
            return Error(noDisplayOutput(out) ? kNoDisplay : kBrowserQuit);
        }
        if (r.error().kind != ErrorKind::timeout) sleepFor(milliseconds(200));
    }
    dbgLog("[browser] 浏览器 {} 秒内未就绪（{}）：{}", timeout.count() / 1000, pathToUtf8(exe), outputTail(outFile));
    return Error(ErrorKind::timeout, kBrowserSlow);
}

}  // namespace

// A window the program killed would greet the seller with a "restore
// pages" bubble: mark the profile's last exit as clean.
void markProfileExitClean(const fs::path& dir) {
    auto prefs = dir / "Default" / "Preferences";
    auto data = readFile(prefs, 32u << 20);
    if (!data.ok()) return;
    auto j = json::parse(*data, nullptr, false);
    if (!j.is_object()) return;
    auto& profile = j["profile"];
    if (!profile.is_object()) profile = json::object();
    if (profile.value("exit_type", "") == "Normal" && profile.value("exited_cleanly", false)) return;
    profile["exit_type"] = "Normal";
    profile["exited_cleanly"] = true;
    (void)writeFileAtomic(prefs, j.dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {

// Kills the profile's browsers and waits until they are gone, at most
// `settle`: their profile locks are only free then.
void killAndSettle(const fs::path& dir, milliseconds settle) {
    if (profileBrowserPids(dir).empty()) return;
    killProfileChrome(dir);
    auto deadline = Clock::now() + settle;
    while (Clock::now() < deadline && !profileBrowserPids(dir).empty()) sleepFor(milliseconds(20));
}

void teardownLocked(ManagedBrowser& browser) {
    if (browser.session) browser.session->cancel();
    browser.session.reset();
    auto dir = browserProfileDir(browser);
    killAndSettle(dir, browserTimings().killSettle);
    cleanProfileLocks(dir);
}

}  // namespace

// ------------------------------------------------------------ browser process

std::vector<fs::path> browserCandidates() {
    std::vector<fs::path> c;
    const char* custom = std::getenv("NIMBRA_BROWSER");
    if (custom && *custom) c.push_back(pathFromUtf8(custom));
    // A machine with its browsers elsewhere (and the tests) names the
    // places to look instead of the usual ones.
    const char* list = std::getenv("NIMBRA_BROWSER_CANDIDATES");
    if (list && *list) {
        const char sep = platform::pathListSeparator();
        for (auto& p : split(list, std::string_view(&sep, 1)))
            if (!trimSpace(p).empty()) c.push_back(pathFromUtf8(trimSpace(p)));
        return c;
    }
    for (auto& p : platform::browserCandidates()) c.push_back(std::move(p));
    return c;
}

fs::path findBrowser() {
    for (auto& p : browserCandidates()) {
        std::error_code ec;
        if (fs::exists(p, ec)) return p;
    }
    return {};
}

std::vector<std::string> browserLaunchArgs(const fs::path& profileDir, const std::string& proxy) {
    std::vector<std::string> a = {
        // DevTools over descriptors 3 and 4 only: a debugging port would be
        // open to every local user.
        "--remote-debugging-pipe",
        "--user-data-dir=" + pathToUtf8(profileDir),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
        "--disable-breakpad",
        "--disable-client-side-phishing-detection",
        "--disable-default-apps",
        "--disable-dev-shm-usage",
        "--disable-hang-monitor",
        "--disable-popup-blocking",
        "--disable-prompt-on-repost",
        "--disable-renderer-backgrounding",
        "--disable-sync",
        "--disable-blink-features=AutomationControlled",
        "--password-store=basic",
    };
    // Chromium refuses to start as root with its sandbox on.
    if (platform::browserNeedsNoSandbox()) a.push_back("--no-sandbox");
    a.push_back("--disable-component-update");
    a.push_back("--hide-crash-restore-bubble");
    a.push_back("about:blank");
    if (!proxy.empty()) a.push_back("--proxy-server=" + proxy);
    return a;
}

Result<std::shared_ptr<cdp::Connection>> startBrowser(const fs::path& exe, const std::vector<std::string>& args,
                                                      const fs::path& outputFile, platform::Process* processOut) {
    // Only the browser gets its ends, as 3 and 4.
    NIMBRA_TRY(commands, platform::childPipe(platform::PipeDirection::ToChild));
    NIMBRA_TRY(replies, platform::childPipe(platform::PipeDirection::FromChild));
    platform::StartOptions opt;
    opt.stderrFile = outputFile;
    opt.pass = {commands.theirs.get(), replies.theirs.get()};
    NIMBRA_TRY(process, platform::startProcess(exe, args, opt));
    if (processOut) *processOut = process;
    // Only the browser may hold these now, so its exit closes the pipe.
    commands.theirs.reset();
    replies.theirs.reset();
    return cdp::Connection::openPipe(std::move(commands.ours), std::move(replies.ours));
}

Result<std::string> firstPageTargetID(cdp::Connection& conn, milliseconds timeout) {
    // A browser that just came up may not list its first tab yet.
    for (int look = 0; look < 5; look++) {
        if (look > 0) sleepFor(milliseconds(200));
        auto r = conn.call("Target.getTargets", json::object(), "", timeout);
        if (!r) return r.error();
        auto infos = r->find("targetInfos");
        if (infos == r->end() || !infos->is_array()) return err("DevTools 目标列表无法解析");
        for (auto& t : *infos) {
            if (!t.is_object()) return err("DevTools 目标列表无法解析");
            auto type = t.find("type");
            auto id = t.find("targetId");
            if (type != t.end() && type->is_string() && *type == "page" && id != t.end() && id->is_string())
                return id->get<std::string>();
        }
    }
    auto created = conn.call("Target.createTarget", {{"url", "about:blank"}}, "", timeout);
    if (!created) return wrap("未找到页面标签", created.error());
    auto id = created->find("targetId");
    if (id == created->end() || !id->is_string() || id->get<std::string>().empty()) return Error("未找到页面标签");
    return id->get<std::string>();
}

void cleanProfileLocks(const fs::path& dir) {
    for (const char* name : {"SingletonLock", "SingletonCookie", "SingletonSocket"}) {
        std::error_code ec;
        fs::remove(dir / name, ec);
    }
}

std::vector<platform::Process> profileBrowsers(const fs::path& dir) {
    std::vector<platform::Process> found;
    const std::string want = "--user-data-dir=" + pathToUtf8(dir);
    for (const auto& p : platform::userProcesses()) {
        // Child processes retitle themselves into one space-separated line, so
        // the argument is found by text with a delimiter after it.
        bool match = false;
        for (const auto& c : p.args) {
            for (size_t pos = c.find(want); pos != std::string::npos && !match; pos = c.find(want, pos + 1)) {
                size_t e = pos + want.size();
                if (e < c.size() && c[e] == '/') e++;
                bool startOk = pos == 0 || c[pos - 1] == ' ';
                match = startOk && (e == c.size() || c[e] == ' ');
            }
            if (match) break;
        }
        if (!match) continue;
        std::string argv0 = p.args.empty() ? std::string() : p.args.front();
        if (auto sp = argv0.find(" --"); sp != std::string::npos) argv0 = argv0.substr(0, sp);
        if (isBrowserName(pathToUtf8(pathFromUtf8(argv0).filename())) || isBrowserName(p.exeName)) found.push_back(p.process);
    }
    return found;
}

std::vector<int> profileBrowserPids(const fs::path& dir) {
    std::vector<int> pids;
    for (const auto& p : profileBrowsers(dir)) pids.push_back(p.id());
    return pids;
}

void killProfileChrome(const fs::path& dir) {
    for (const auto& p : profileBrowsers(dir)) p.kill();
}

std::string shopeeCookieDomain(const std::string& origin) {
    auto u = parseURLHost(origin);
    if (!u.ok) return "";
    std::string host = hasPrefix(u.hostname, "seller.") ? u.hostname.substr(7) : u.hostname;
    if (host.empty()) return "";
    return "." + host;
}

// ------------------------------------------------------------ session

fs::path browserProfileDir(const ManagedBrowser& browser) { return browser.settings.profileFolder() / "shopee-profile"; }

std::string shopeeBaseURL(const ManagedBrowser& browser) {
    auto strip = [](std::string s) {
        s = trimSpace(s);
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    };
    auto s = strip(browser.settings.snapshot().ShopeeBase);
    if (s.empty()) s = strip(settings::sellerOrigin());
    return s;
}

std::shared_ptr<BrowserSession> liveBrowserSession(ManagedBrowser& browser) {
    std::lock_guard lk(browser.mu);
    if (browser.session && !browser.session->ended()) return browser.session;
    return nullptr;
}

Result<std::shared_ptr<BrowserSession>> ensureShopeeBrowser(ManagedBrowser& browser) {
    auto& t = browserTimings();
    std::lock_guard lk(browser.mu);
    if (browser.session && !browser.session->ended()) {
        auto v = evaluateAsync(*browser.session, "1+1", t.probe);
        if (v.ok() && v->is_number_integer() && v->get<int64_t>() == 2) return browser.session;
    }
    teardownLocked(browser);

    auto exe = findBrowser();
    if (exe.empty()) {
        std::string tried;
        for (auto& c : browserCandidates()) tried += " " + pathToUtf8(c);
        dbgLog("[browser] 未找到浏览器，已查找：{}", tried);
        return Error(kNoBrowser);
    }
    if (!platform::hasDisplay()) {
        dbgLog("[browser] 没有图形显示，浏览器无法打开窗口");
        return Error(kNoDisplay);
    }
    auto dir = browserProfileDir(browser);
    (void)makePrivateDirs(dir);
    killAndSettle(dir, t.killSettle);
    cleanProfileLocks(dir);
    markProfileExitClean(dir);

    try {
        auto args = browserLaunchArgs(dir, browser.proxies.server());
        auto outFile = browser.settings.profileFolder() / "browser-output.log";
        platform::Process process;
        auto conn = startBrowser(exe, args, outFile, &process);
        if (!conn) return wrap("启动浏览器失败", conn.error());
        auto fail = [&](Error e) -> Error {
            (*conn)->close();
            killProfileChrome(dir);
            return e;
        };
        auto ready = waitForLaunch(**conn, process, exe, outFile, t.devtoolsWait);
        if (!ready) return fail(ready.error());
        auto target = firstPageTargetID(**conn, t.command);
        if (!target) return fail(wrap("复用浏览器标签页失败", target.error()));
        auto tab = cdp::Session::attach(*conn, *target, t.command);
        if (!tab) return fail(tab.error());
        auto s = std::make_shared<BrowserSession>();
        s->process = process;
        s->tab = *tab;
        browser.session = s;
        return s;
    } catch (const std::exception& e) {
        return err("启动浏览器崩溃：{}", e.what());
    }
}

void teardownBrowser(ManagedBrowser& browser) {
    std::lock_guard lk(browser.mu);
    teardownLocked(browser);
}

Result<json> evaluateAsync(BrowserSession& s, const std::string& expression, milliseconds timeout) {
    if (!s.tab) return Error(ErrorKind::closed, "DevTools 会话已结束");
    return s.tab->evaluate(expression, timeout);
}

std::string navigationFailureText(const std::string& cause) {
    for (const char* e : {"ERR_PROXY_CONNECTION_FAILED", "ERR_PROXY_AUTH", "ERR_SOCKS_CONNECTION",
                          "ERR_MANDATORY_PROXY_CONFIGURATION_FAILED", "ERR_PROXY_CERTIFICATE_INVALID"})
        if (cause.find(e) != std::string::npos) return kProxyRefused;
    if (cause.find("ERR_TUNNEL_CONNECTION_FAILED") != std::string::npos) return kProxyNoRoute;
    if (cause.find("DevTools") != std::string::npos) return kWindowGone;
    return kSellerUnreachable;
}

Status navigateShopee(BrowserSession& s, const std::string& url) {
    Status st = s.tab ? s.tab->navigate(url, browserTimings().navigate) : Status(Error(ErrorKind::closed, "DevTools 会话已结束"));
    if (!st) {
        dbgLog("[browser] 打开 {} 失败：{}", url, st.errorText());
        auto text = navigationFailureText(st.errorText());
        return Error(text == kWindowGone ? ErrorKind::closed : ErrorKind::network, text);
    }
    if (isAboutBlank(s)) return Error(ErrorKind::network, kBlankPage);
    return okStatus();
}

bool isAboutBlank(BrowserSession& s) {
    auto v = evaluateAsync(s, "location.href", browserTimings().blankCheck);
    if (!v) return false;  // unreadable counts as reachable
    auto href = trimSpace(jsonText(*v));
    return href.empty() || href == "about:blank" || hasPrefix(href, "chrome-error://");
}

Status injectShopeeCookie(BrowserSession& s, const std::string& origin, const std::string& value) {
    if (!s.tab) return Error(ErrorKind::closed, "DevTools 会话已结束");
    auto domain = shopeeCookieDomain(origin);
    if (domain.empty()) domain = shopeeCookieDomain(settings::sellerOrigin());
    cdp::Cookie c;
    c.name = "SPC_CDS";
    c.value = value;
    c.domain = domain;
    c.path = "/";
    c.secure = true;
    c.httpOnly = false;
    return s.tab->setCookie(c, browserTimings().command);
}

bool isShopeeLoggedIn(BrowserSession& s) {
    auto v = evaluateAsync(s, kLoginExpr, browserTimings().command);
    return v.ok() && v->is_string() && v->get<std::string>() == "1";
}

Result<std::shared_ptr<BrowserSession>> prepareShopeeUpload(ManagedBrowser& browser) {
    auto& t = browserTimings();
    NIMBRA_TRY(s, ensureShopeeBrowser(browser));
    auto cookie = trimSpace(browser.settings.snapshot().ShopeeCookie);
    auto origin = shopeeBaseURL(browser);
    if (!cookie.empty()) {
        auto st = injectShopeeCookie(*s, origin, cookie);
        if (!st) return wrap("注入虾皮登录态失败", st.error());
    }
    NIMBRA_CHECK(navigateShopee(*s, origin + "/"));
    // A profile that is logged in shows it at once; the settle time only
    // bounds how long the page may take to show it.
    auto settled = Clock::now() + t.loginSettle;
    bool loggedIn = isShopeeLoggedIn(*s);
    while (!loggedIn) {
        auto left = std::chrono::duration_cast<milliseconds>(settled - Clock::now());
        if (left.count() <= 0) {
            if (!cookie.empty()) return Error(ErrorKind::login, kBadCookie);
            break;
        }
        sleepFor(std::min(left, milliseconds(200)));
        loggedIn = isShopeeLoggedIn(*s);
    }
    if (loggedIn) return s;

    (void)s->tab->bringToFront(t.command);
    auto deadline = Clock::now() + t.manualLoginWait;
    std::unique_lock wl(browser.waitMu);
    if (browser.loginWaiters++ == 0) {
        browser.loginWaitCancel = false;
        browser.loginWaitSince = Clock::now();
        browser.loginWaitDeadline = deadline;
    }
    struct Leave {
        ManagedBrowser& b;
        std::unique_lock<std::mutex>& lk;
        ~Leave() {
            if (!lk.owns_lock()) lk.lock();
            if (--b.loginWaiters == 0) b.loginWaitCancel = false;
        }
    } leave{browser, wl};
    while (Clock::now() < deadline) {
        if (browser.waitCv.wait_for(wl, t.loginPoll, [&] { return browser.loginWaitCancel; }))
            return Error(kLoginWaitStopped);
        wl.unlock();
        bool in = isShopeeLoggedIn(*s);
        wl.lock();
        if (in) return s;
        // A closed window cannot log in any more; don't sit out the wait.
        if (s->ended()) return Error(ErrorKind::login, kNoLogin);
    }
    wl.unlock();
    if (isShopeeLoggedIn(*s)) return s;
    return Error(ErrorKind::login, kNoLogin);
}

void to_json(json& j, const ShopeeLoginWait& w) {
    j = json{{"waiting", w.waiting}, {"seconds", w.seconds}, {"left", w.left}};
}

ShopeeLoginWait ShopeeLoginWaitState(ManagedBrowser& browser) {
    std::lock_guard lk(browser.waitMu);
    ShopeeLoginWait w;
    if (browser.loginWaiters == 0 || browser.loginWaitCancel) return w;
    auto now = Clock::now();
    auto secs = [](Clock::duration d) {
        return static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    };
    w.waiting = true;
    w.seconds = secs(now - browser.loginWaitSince);
    w.left = secs(browser.loginWaitDeadline - now);
    return w;
}

bool CancelShopeeLoginWait(ManagedBrowser& browser) {
    std::lock_guard lk(browser.waitMu);
    if (browser.loginWaiters == 0) return false;
    browser.loginWaitCancel = true;
    browser.waitCv.notify_all();
    return true;
}

Status OpenShopeeLogin(ManagedBrowser& browser) {
    NIMBRA_TRY(s, ensureShopeeBrowser(browser));
    NIMBRA_CHECK(navigateShopee(*s, shopeeBaseURL(browser) + "/"));
    return s->tab->bringToFront(browserTimings().command);
}

Status PrepareShopeeUpload(ManagedBrowser& browser) {
    auto r = prepareShopeeUpload(browser);
    if (!r) return r.error();
    return okStatus();
}

}  // namespace nimbra
