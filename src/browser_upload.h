// The managed Chrome/Chromium/Edge window and the upload of images into the
// seller's media library from inside its seller-centre tab.
//
// The browser is a process of its own that outlives the program; the program
// only attaches to it over DevTools. App::browser holds the attachment (guarded
// by App::browserMu, which is held through a whole launch).
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cdp.h"
#include "common/json.h"
#include "common/result.h"

namespace nimbra {

namespace fs = std::filesystem;
class App;

// The DevTools session bound to the attached tab.
struct BrowserSession {
    int port = 0;
    std::shared_ptr<cdp::Session> tab;

    bool ended() const { return !tab || tab->ended(); }
    // Closes the DevTools connection; the browser keeps running.
    void cancel() {
        if (tab) tab->end();
    }
};

// One result per input image, in input order.
struct UploadResult {
    std::string URL;    // "url": the public URL, empty on failure
    std::string Error;  // "error": the failure text, empty on success
    bool operator==(const UploadResult&) const = default;
};
void to_json(json& j, const UploadResult& r);
void from_json(const json& j, UploadResult& r);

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
// their usual Linux paths.
std::vector<fs::path> browserCandidates();
// The first candidate whose metadata can be read; empty when none.
fs::path findBrowser();
// Arguments of a launch, in order; the proxy flag comes last when present.
std::vector<std::string> browserLaunchArgs(int port, const fs::path& profileDir, const std::string& proxy);
Result<int> freePort();
Status waitForDevtools(int port, std::chrono::milliseconds timeout);
Result<std::string> firstPageTargetID(int port);
void cleanProfileLocks(const fs::path& dir);
// Pids of this user's browser processes started on exactly this profile
// directory ("--user-data-dir=" + dir).
std::vector<int> profileBrowserPids(const fs::path& dir);
// SIGKILLs them; other profiles' browsers and the user's own are left alone.
void killProfileChrome(const fs::path& dir);
// "." + the origin's host without port and without one leading "seller.";
// empty when nothing remains or the origin does not parse.
std::string shopeeCookieDomain(const std::string& origin);

// ---- session of an App ----

fs::path browserProfileDir(const App& app);  // .../<profile>/shopee-profile
std::string shopeeBaseURL(const App& app);   // configured origin, no trailing "/"

Result<std::shared_ptr<BrowserSession>> ensureShopeeBrowser(App& app);
void teardownBrowser(App& app);
// The attached session when it is live, else null (no probe).
std::shared_ptr<BrowserSession> liveBrowserSession(App& app);

// Evaluates with promise awaiting; no time-out of its own unless given.
Result<json> evaluateAsync(BrowserSession& s, const std::string& expression,
                           std::chrono::milliseconds timeout = cdp::kNoTimeout);
Status navigateShopee(BrowserSession& s, const std::string& url);
bool isAboutBlank(BrowserSession& s);
Status injectShopeeCookie(BrowserSession& s, const std::string& origin, const std::string& value);
bool isShopeeLoggedIn(BrowserSession& s);

Result<std::shared_ptr<BrowserSession>> prepareShopeeUpload(App& app);
Status OpenShopeeLogin(App& app);
Status PrepareShopeeUpload(App& app);

// ---- in-page upload ----

std::string uploadJS(const std::string& dataURL);
std::string uploadBatchJS(const std::vector<std::string>& dataURLs, int conc);
// Never fails as a whole: failures are per entry.
std::vector<UploadResult> uploadChunk(BrowserSession& s, const std::string& origin,
                                      const std::vector<std::string>& dataURLs, int conc);

Result<std::string> UploadViaBrowser(App& app, const std::string& dataURL);
Result<std::vector<UploadResult>> UploadViaBrowserBatch(App& app, const std::vector<std::string>& dataURLs);
Result<std::vector<UploadResult>> ReplaceImagesChunk(App& app, const std::vector<std::string>& ids);
Result<std::vector<UploadResult>> ReplaceImagesBatch(App& app, const std::vector<std::string>& ids);
Result<std::vector<UploadResult>> UploadWatermarkedChunk(App& app, const std::vector<std::string>& dataURLs);

}  // namespace nimbra
