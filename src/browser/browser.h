// The managed Chrome/Chromium/Edge window: finding, launching and killing the
// browser of a profile, its DevTools session and the seller's login.
//
// The browser is a process of its own, driven over its DevTools pipe (no
// debugging port: nothing else on the machine can reach it). It lives as long
// as the program holds the pipe; ManagedBrowser holds that attachment (guarded
// by its lock, which is held through a whole launch).
#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/cdp.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/platform.h"

namespace nimbra {

namespace fs = std::filesystem;
class Settings;
class ProxyResolver;

// The DevTools session bound to the attached tab.
struct BrowserSession {
    platform::Process process;  // the started browser
    std::shared_ptr<cdp::Session> tab;

    bool ended() const { return !tab || tab->ended(); }
    // Closes the DevTools pipe; the browser then quits.
    void cancel() {
        if (tab) tab->end();
    }
};

// Waits and time-outs of the session logic. Tests shorten the long ones.
struct BrowserTimings {
    std::chrono::milliseconds killSettle{500};
    std::chrono::milliseconds devtoolsWait{15000};
    std::chrono::milliseconds probe{2000};
    std::chrono::milliseconds blankCheck{3000};
    std::chrono::milliseconds loginSettle{2000};
    std::chrono::milliseconds loginPoll{2000};
    std::chrono::milliseconds manualLoginWait{300000};
    // Navigation has no bound of its own elsewhere; a page that never loads
    // must not hold the caller forever.
    std::chrono::milliseconds navigate{90000};
    std::chrono::milliseconds command{30000};
};
BrowserTimings& browserTimings();

// ---- browser process (free functions) ----

// NIMBRA_BROWSER when set, then Google Chrome, Chromium and Microsoft Edge at
// their usual Linux paths (or, when NIMBRA_BROWSER_CANDIDATES is set, the
// ":"-separated paths it names instead).
std::vector<fs::path> browserCandidates();
// The first candidate whose metadata can be read; empty when none.
fs::path findBrowser();
// Arguments of a launch, in order; the proxy flag comes last when present.
std::vector<std::string> browserLaunchArgs(const fs::path& profileDir, const std::string& proxy);
// Starts the browser with its DevTools pipe as its descriptors 3 and 4 and
// returns the connection over our ends; `processOut` gets the process.
Result<std::shared_ptr<cdp::Connection>> startBrowser(const fs::path& exe, const std::vector<std::string>& args,
                                                      const fs::path& outputFile, platform::Process* processOut);
// The first "page" target of the browser, in the order listed; when there
// is none after a short wait, a new blank tab.
Result<std::string> firstPageTargetID(cdp::Connection& conn, std::chrono::milliseconds timeout);
void cleanProfileLocks(const fs::path& dir);
// Marks the profile's last exit as clean ("Default/Preferences"), so a window
// started after a kill shows no "restore pages" bubble. No file: nothing.
void markProfileExitClean(const fs::path& dir);
// Pids of this user's browser processes started on exactly this profile
// directory ("--user-data-dir=" + dir).
std::vector<platform::Process> profileBrowsers(const fs::path& dir);
// Their ids, for logs and tests.
std::vector<int> profileBrowserPids(const fs::path& dir);
// Ends them at once; other profiles' browsers and the user's own are left alone.
void killProfileChrome(const fs::path& dir);
// The seller's words for a failed navigation of the tab (the browser's own
// error text as cause): proxy refused, proxy without route, or unreachable.
std::string navigationFailureText(const std::string& cause);
// "." + the origin's host without port and without one leading "seller.";
// empty when nothing remains or the origin does not parse.
std::string shopeeCookieDomain(const std::string& origin);

// ---- the session of a profile ----

// The browser unit's state: the attachment to the profile's browser.
struct ManagedBrowser {
    ManagedBrowser(const Settings& s, const ProxyResolver& p) : settings(s), proxies(p) {}
    ManagedBrowser(const ManagedBrowser&) = delete;
    ManagedBrowser& operator=(const ManagedBrowser&) = delete;

    const Settings& settings;      // origin, cookie, profile folder
    const ProxyResolver& proxies;  // the --proxy-server of a launch
    std::mutex mu;                 // held through a whole launch
    std::shared_ptr<BrowserSession> session;  // mu

    // The wait for a manual login, visible to the page and stoppable by it.
    std::mutex waitMu;
    std::condition_variable waitCv;
    int loginWaiters = 0;                                // waitMu
    bool loginWaitCancel = false;                        // waitMu
    std::chrono::steady_clock::time_point loginWaitSince;     // waitMu
    std::chrono::steady_clock::time_point loginWaitDeadline;  // waitMu
};

// What the page shows while a manual login is awaited.
struct ShopeeLoginWait {
    bool waiting = false;
    int seconds = 0;  // waited so far
    int left = 0;     // until the wait gives up
    bool operator==(const ShopeeLoginWait&) const = default;
};
void to_json(json& j, const ShopeeLoginWait& w);
inline constexpr const char* kLoginWaitStopped = "已停止等待虾皮登录：登录卖家中心后，可点「🔁 补跑失败主图」继续上传";

fs::path browserProfileDir(const ManagedBrowser& browser);  // .../<profile>/shopee-profile
std::string shopeeBaseURL(const ManagedBrowser& browser);   // configured origin, no trailing "/"

Result<std::shared_ptr<BrowserSession>> ensureShopeeBrowser(ManagedBrowser& browser);
void teardownBrowser(ManagedBrowser& browser);
// The attached session when it is live, else null (no probe).
std::shared_ptr<BrowserSession> liveBrowserSession(ManagedBrowser& browser);

// Evaluates with promise awaiting; no time-out of its own unless given.
Result<json> evaluateAsync(BrowserSession& s, const std::string& expression,
                           std::chrono::milliseconds timeout = cdp::kNoTimeout);
Status navigateShopee(BrowserSession& s, const std::string& url);
bool isAboutBlank(BrowserSession& s);
Status injectShopeeCookie(BrowserSession& s, const std::string& origin, const std::string& value);
bool isShopeeLoggedIn(BrowserSession& s);

Result<std::shared_ptr<BrowserSession>> prepareShopeeUpload(ManagedBrowser& browser);
Status OpenShopeeLogin(ManagedBrowser& browser);
Status PrepareShopeeUpload(ManagedBrowser& browser);
ShopeeLoginWait ShopeeLoginWaitState(ManagedBrowser& browser);
// Ends a pending wait for the login with kLoginWaitStopped; false when no
// wait was pending.
bool CancelShopeeLoginWait(ManagedBrowser& browser);

}  // namespace nimbra
