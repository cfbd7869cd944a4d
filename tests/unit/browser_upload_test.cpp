// Browser-session and upload pieces that need no browser: URL and cookie
// rules, launch arguments, process matching, script composition, the
// target lookup against a stand-in for the browser's DevTools pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "browser/browser_upload.h"
#include "platform/files.h"
#include "common/strings.h"
#include "devtools_pipe.h"
#include "browser/shopee.h"
#include "../support/testutil.h"

namespace nimbra {
namespace {

// An absolute rid passes through unchanged. Otherwise the host loses a leading "seller." and gains
// "cf.", and one leading slash of the rid is dropped, so //x ends up as file//x. When the origin
// yields no usable host, just the rid without that slash comes back.
TEST(ShopeeURL, PublicURLRule) {
    struct Case {
        const char* origin;
        const char* rid;
        const char* want;
    } cases[] = {
        {"https://seller.shopee.tw", "/tw-11134207-abc", "https://cf.shopee.tw/file/tw-11134207-abc"},
        {"https://seller.shopee.tw", "tw-1", "https://cf.shopee.tw/file/tw-1"},
        {"https://seller.shopee.tw", "https://cf.shopee.tw/file/x", "https://cf.shopee.tw/file/x"},
        {"https://seller.shopee.tw", "http://a/b", "http://a/b"},
        {"https://shopee.tw", "x", "https://cf.shopee.tw/file/x"},
        // the port stays, as written in the origin
        {"http://seller.shopee.localhost:8123", "x", "https://cf.shopee.localhost:8123/file/x"},
        {"https://seller.shopee.tw", "//x", "https://cf.shopee.tw/file//x"},
        {"", "/x", "x"},
        {"seller.shopee.tw", "x", "x"},
        {"https://seller.", "x", "x"},  // nothing left of the host
        {"https://sel ler.shopee.tw", "x", "x"},  // does not parse
        {"https://seller.shopee.tw:abc", "/x", "x"},
    };
    for (auto& c : cases) EXPECT_EQ(normalizeShopeeURL(c.origin, c.rid), c.want) << c.origin << " " << c.rid;
}

TEST(ShopeeURL, CookieDomainRule) {
    struct Case {
        const char* origin;
        const char* want;
    } cases[] = {
        {"https://seller.shopee.tw", ".shopee.tw"},
        {"https://shopee.tw", ".shopee.tw"},
        {"http://seller.shopee.localhost:8123", ".shopee.localhost"},
        {"https://seller.seller.x", ".seller.x"},
        {"https://seller.", ""},
        {"not a url", ""},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(shopeeCookieDomain(c.origin), c.want) << c.origin;
}

TEST(BrowserLaunch, ArgumentsInOrderWithProxyLast) {
    auto args = browserLaunchArgs("/p/shopee-profile", "http://127.0.0.1:7890");
    // Stops the test before the fixed indexes below could run past the end of the list.
    ASSERT_GE(args.size(), 20u);
    // With this switch Chromium takes DevTools commands on descriptor 3 and answers on 4, so no
    // port is needed.
    EXPECT_EQ(args[0], "--remote-debugging-pipe");
    EXPECT_EQ(args[1], "--user-data-dir=/p/shopee-profile");
    EXPECT_EQ(args[2], "--no-first-run");
    EXPECT_EQ(args[16], "--disable-blink-features=AutomationControlled");
    EXPECT_EQ(args[17], "--password-store=basic");
    // The start page is second to last here since the proxy switch follows it; without a proxy it
    // is last.
    EXPECT_EQ(args[args.size() - 2], "about:blank");
    EXPECT_EQ(args.back(), "--proxy-server=http://127.0.0.1:7890");

    auto direct = browserLaunchArgs("/p", "");
    EXPECT_EQ(direct.back(), "about:blank");
    // rfind with position 0 looks at the very start only, so npos means the argument lacks this
    // prefix.
    for (auto& a : direct) EXPECT_EQ(a.rfind("--proxy-server", 0), std::string::npos);
    // No way in from outside: no debugging port or address of any kind.
    for (auto& list : {args, direct})
        for (auto& a : list) {
            EXPECT_EQ(a.rfind("--remote-debugging-port", 0), std::string::npos) << a;
            EXPECT_EQ(a.rfind("--remote-debugging-address", 0), std::string::npos) << a;
            EXPECT_EQ(a.rfind("--remote-allow-origins", 0), std::string::npos) << a;
        }
}

TEST(BrowserLaunch, CandidatesStartWithConfiguredBrowser) {
    test::TempHome home;
    // The file does not exist yet: the configured path must lead the candidates all the same, and
    // findBrowser is the one to pass over it.
    auto fake = home.root() / "my-chrome";
    ::setenv("NIMBRA_BROWSER", fake.c_str(), 1);
    auto c = browserCandidates();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0], fake);
    // Missing: the next candidate that exists wins.
    EXPECT_NE(findBrowser(), fake);
    ASSERT_TRUE(writeFileAtomic(fake, "#!/bin/sh\n", FileAccess::Executable).ok());
    EXPECT_EQ(findBrowser(), fake);
    ::unsetenv("NIMBRA_BROWSER");
    auto rest = browserCandidates();
    EXPECT_NE(std::find(rest.begin(), rest.end(), fs::path("/usr/bin/chromium")), rest.end());
    // Other places replace the usual ones; none there: no browser.
    ::setenv("NIMBRA_BROWSER_CANDIDATES", (fake.string() + ":" + (home.root() / "nothing").string()).c_str(), 1);
    // The variable is split at colons, order is kept, and a missing path stays in the list for
    // findBrowser to skip.
    EXPECT_EQ(browserCandidates(), (std::vector<fs::path>{fake, home.root() / "nothing"}));
    EXPECT_EQ(findBrowser(), fake);
    ::setenv("NIMBRA_BROWSER_CANDIDATES", (home.root() / "nothing").c_str(), 1);
    EXPECT_TRUE(findBrowser().empty());
    ::unsetenv("NIMBRA_BROWSER_CANDIDATES");
}

TEST(BrowserSessionPaths, ProfileDirAndOrigin) {
    test::TempHome home;
    // The default and the unnamed app share one profile; another name adds a directory level of
    // its own, which keeps its browser profile apart.
    App def("default");
    App unnamed("");
    App shop("店铺2");
    EXPECT_EQ(browserProfileDir(def.browser), home.roaming() / "nimbra-simplified" / "shopee-profile");
    EXPECT_EQ(browserProfileDir(unnamed.browser), browserProfileDir(def.browser));
    EXPECT_EQ(browserProfileDir(shop.browser), home.roaming() / "nimbra-simplified" / "店铺2" / "shopee-profile");

    auto cfg = def.settings.LoadConfig();
    // Outer spaces and all three trailing slashes must go.
    cfg.ShopeeBase = "  https://seller.shopee.tw///  ";
    ASSERT_TRUE(def.settings.replace(cfg).ok());
    EXPECT_EQ(shopeeBaseURL(def.browser), "https://seller.shopee.tw");
    cfg.ShopeeBase = " / ";
    (void)def.settings.replace(cfg);
    // Blank after trimming: the built-in origin.
    ::setenv("NIMBRA_SELLER_ORIGIN", "https://seller.example.test/", 1);
    EXPECT_EQ(shopeeBaseURL(def.browser), "https://seller.example.test");
    ::unsetenv("NIMBRA_SELLER_ORIGIN");
}

TEST(BrowserProcesses, LockFilesRemoved) {
    test::TempHome home;
    auto dir = home.root() / "shopee-profile";
    fs::create_directories(dir);
    fs::create_symlink("otherhost-4242", dir / "SingletonLock");  // dangling, as Chromium leaves it
    ASSERT_TRUE(writeFileAtomic(dir / "SingletonCookie", "1").ok());
    ASSERT_TRUE(writeFileAtomic(dir / "Cookies", "keep").ok());
    cleanProfileLocks(dir);
    // The link's target does not exist and fs::exists follows links, so it would say false even
    // with the link in place; is_symlink looks at the link itself.
    EXPECT_FALSE(fs::is_symlink(dir / "SingletonLock"));
    EXPECT_FALSE(fs::exists(dir / "SingletonCookie"));
    EXPECT_TRUE(fs::exists(dir / "Cookies"));
    cleanProfileLocks(home.root() / "missing");  // no error
}

// Starts a stand-in "browser" process: python3 under a browser's name, so its
// command line looks like one.
pid_t spawnStandIn(const fs::path& exe, const std::string& userDataDir) {
    // Returns the child's pid without waiting for the exec. The 60-second sleep bounds the child's
    // life if the test stops early. The profile switch comes after the -c script, where Python
    // takes it as a script argument instead of an option of its own.
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string arg = "--user-data-dir=" + userDataDir;
        ::execl(exe.c_str(), exe.c_str(), "-c", "import time; time.sleep(60)", arg.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    return pid;
}

// Polls for about 2 seconds (100 tries, 20 ms apart) and collects the child's exit status, so no
// zombie stays behind. It works for direct children only, and once per pid: after a success
// waitpid no longer knows it.
bool reaped(pid_t pid) {
    for (int i = 0; i < 100; i++) {
        int ws;
        if (::waitpid(pid, &ws, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(BrowserProcesses, KillsOnlyThisProfilesBrowsers) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
    test::TempHome home;
    auto chromium = home.root() / "chromium";
    auto editor = home.root() / "editor";
    fs::create_symlink("/usr/bin/python3", chromium);
    fs::create_symlink("/usr/bin/python3", editor);
    auto mine = (home.root() / "a" / "shopee-profile").string();

    pid_t target = spawnStandIn(chromium, mine);
    pid_t trailingSlash = spawnStandIn(chromium, mine + "/");
    pid_t otherProfile = spawnStandIn(chromium, (home.root() / "b" / "shopee-profile").string());
    // Has the whole wanted path as a prefix; a plain prefix match would kill it too.
    pid_t longerPath = spawnStandIn(chromium, mine + "-old");
    pid_t notABrowser = spawnStandIn(editor, mine);
    // Until exec has run, a forked child still shows the test program's command line, so the
    // children get time to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto pids = profileBrowserPids(mine);
    std::sort(pids.begin(), pids.end());
    std::vector<int> want{target, trailingSlash};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pids, want);

    killProfileChrome(mine);
    EXPECT_TRUE(reaped(target));
    EXPECT_TRUE(reaped(trailingSlash));
    for (pid_t p : {otherProfile, longerPath, notABrowser}) {
        EXPECT_EQ(::kill(p, 0), 0) << "pid " << p << " must survive";
        ::kill(p, SIGKILL);
        reaped(p);
    }
}

TEST(DevtoolsTargets, FirstPageTarget) {
    struct Case {
        const char* what;
        json targets;             // Target.getTargets' answer
        json created;             // Target.createTarget's answer
        const char* wantID;       // empty: an error
        const char* wantError;    // exact
        // Listings expected: 5 in the cases where no page turns up and a tab is requested, 1 when
        // a page is found or the answer is unusable.
        int wantLists;
        bool wantCreate;
    } cases[] = {
        {"first page in list order",
         {{"targetInfos", {{{"targetId", "ui"}, {"type", "browser_ui"}}, {{"targetId", "sw"}, {"type", "service_worker"}},
                           {{"targetId", "P1"}, {"type", "page"}}, {{"targetId", "P2"}, {"type", "page"}}}}},
         nullptr, "P1", "", 1, false},
        {"no page: a blank tab is made", {{"targetInfos", {{{"targetId", "w"}, {"type", "worker"}}}}},
         {{"targetId", "NEW"}}, "NEW", "", 5, true},
        {"no page and no tab made", {{"targetInfos", json::array()}}, {{"error", {{"message", "Failed to open a new tab"}}}},
         "", "未找到页面标签：DevTools Target.createTarget 失败：Failed to open a new tab", 5, true},
        {"a made tab without id", {{"targetInfos", json::array()}}, json::object(), "", "未找到页面标签", 5, true},
        {"not a list", {{"targetInfos", "x"}}, nullptr, "", "DevTools 目标列表无法解析", 1, false},
        {"an entry that is no object", {{"targetInfos", {1}}}, nullptr, "", "DevTools 目标列表无法解析", 1, false},
        {"list refused", {{"error", {{"message", "Not allowed"}}}}, nullptr, "",
         "DevTools Target.getTargets 失败：Not allowed", 1, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::DevtoolsPipePeer peer;
        // Atomic because the peer answers while this thread is blocked in firstPageTargetID, so
        // the handler counts on another thread.
        std::atomic<int> lists{0}, creates{0};
        std::string createdURL;
        peer.serve([&](const json& cmd) -> json {
            auto m = cmd.value("method", "");
            if (m == "Target.getTargets") {
                lists++;
                return c.targets;
            }
            if (m == "Target.createTarget") {
                creates++;
                createdURL = cmd["params"].value("url", "");
                return c.created;
            }
            // Another method gets an error reply, so an unplanned command does not pass for a
            // valid answer.
            return {{"error", {{"message", "unexpected " + m}}}};
        });
        auto conn = cdp::Connection::openPipe(peer.takeClientWriteFd(), peer.takeClientReadFd());
        ASSERT_TRUE(conn.ok());
        auto r = firstPageTargetID(**conn, std::chrono::seconds(5));
        // Tests the first character: an empty wantID marks a case that must fail.
        if (*c.wantID) {
            ASSERT_TRUE(r.ok()) << r.errorText();
            EXPECT_EQ(*r, c.wantID);
        } else {
            // An unexpected success turns into an empty text, which matches none of the wanted
            // errors.
            EXPECT_EQ(r.ok() ? "" : r.errorText(), c.wantError);
        }
        EXPECT_EQ(lists.load(), c.wantLists);
        EXPECT_EQ(creates.load(), c.wantCreate ? 1 : 0);
        if (c.wantCreate) {
            EXPECT_EQ(createdURL, "about:blank");
        }
        (*conn)->close();
    }
}

TEST(BrowserWords, NavigationFailures) {
    // A proxy that refuses is told apart from one that fails to open a tunnel to the site. Other
    // network errors and a page timeout share the general wording, and an ended DevTools session
    // is put down to the closed window.
    struct Case {
        const char* cause;
        const char* wantPrefix;
    } cases[] = {
        {"net::ERR_PROXY_CONNECTION_FAILED", "代理拒绝连接："},
        {"net::ERR_SOCKS_CONNECTION_FAILED", "代理拒绝连接："},
        {"net::ERR_TUNNEL_CONNECTION_FAILED", "代理连不上虾皮卖家中心："},
        {"net::ERR_CONNECTION_REFUSED", "无法访问虾皮卖家中心："},
        {"net::ERR_NAME_NOT_RESOLVED", "无法访问虾皮卖家中心："},
        {"等待页面加载 timeout：https://seller.shopee.tw/", "无法访问虾皮卖家中心："},
        {"DevTools 会话已结束：标签页已关闭", "访问虾皮卖家中心失败：浏览器窗口已关闭"},
    };
    for (auto& c : cases) {
        auto text = navigationFailureText(c.cause);
        EXPECT_TRUE(hasPrefix(text, c.wantPrefix)) << c.cause << " → " << text;
        EXPECT_EQ(text.find("net::"), std::string::npos);
    }
}

TEST(BrowserWords, KilledWindowLeavesNoRestoreBubble) {
    test::TempHome home;
    auto dir = home.root() / "shopee-profile";
    markProfileExitClean(dir);  // a new profile: nothing to mark, nothing made
    EXPECT_FALSE(fs::exists(dir));
    fs::create_directories(dir / "Default");
    // Mimics the state after a killed browser, plus two values that have nothing to do with the
    // exit.
    ASSERT_TRUE(writeFileAtomic(dir / "Default" / "Preferences",
                                R"({"profile":{"exit_type":"Crashed","exited_cleanly":false,"name":"Person 1"},"x":1})")
                    .ok());
    markProfileExitClean(dir);
    auto j = json::parse(*readFile(dir / "Default" / "Preferences"));
    EXPECT_EQ(j["profile"]["exit_type"], "Normal");
    EXPECT_EQ(j["profile"]["exited_cleanly"], true);
    // The file is edited, not written anew: unrelated keys inside and outside profile survive.
    EXPECT_EQ(j["profile"]["name"], "Person 1");
    EXPECT_EQ(j["x"], 1);
    // A file that is not JSON is left as it is.
    ASSERT_TRUE(writeFileAtomic(dir / "Default" / "Preferences", "{broken").ok());
    markProfileExitClean(dir);
    EXPECT_EQ(*readFile(dir / "Default" / "Preferences"), "{broken");
    auto args = browserLaunchArgs(dir, "");
    // The launch switch deals with the same bubble from the other side, also when Preferences
    // could not be marked.
    EXPECT_NE(std::find(args.begin(), args.end(), "--hide-crash-restore-bubble"), args.end());
}

TEST(UploadScripts, Composition) {
    // Capitals, the default port and a trailing slash are there to be normalised. Browsers report
    // location.origin in lower case, without port 443 or a slash, and the script compares exact
    // strings, so the raw value would turn the right page away.
    const std::string origin = "https://Seller.Shopee.tw:443/";
    auto single = uploadJS("data:image/png;base64,AAA\"</script>", origin);
    EXPECT_EQ(single.find("__DATAURL__"), std::string::npos);
    EXPECT_EQ(single.find("__ORIGIN__"), std::string::npos);
    // The data URL goes in as a JSON string literal, so its quote is escaped and cannot end the
    // literal early.
    EXPECT_NE(single.find(R"("data:image/png;base64,AAA\"</script>")"), std::string::npos);
    // The origin check is the script's first statement.
    EXPECT_EQ(single.rfind("(function () {\n  // Nothing leaves", 0), 0u);
    EXPECT_NE(single.find("if (location.origin !== \"https://seller.shopee.tw\") return 'off-origin';\n  return new Promise"),
              std::string::npos);

    auto batch = uploadBatchJS({"data:image/jpeg;base64,/9j/", "data:image/png;base64,iVBO"}, 8, origin);
    // A match at position 0 means the script opens with exactly this text: the urls are plain
    // literals, and the origin test comes straight after them.
    EXPECT_EQ(batch.rfind("(function(){\n  var urls = [\"data:image/jpeg;base64,/9j/\",\"data:image/png;base64,iVBO\"];\n"
                          "  // Nothing leaves a page of another origin; checked before any of the\n"
                          "  // page's own functions can run.\n"
                          "  if (location.origin !== \"https://seller.shopee.tw\") return 'off-origin';\n",
                          0),
              0u);
    EXPECT_NE(batch.find("var CONC = 8;"), std::string::npos);
    EXPECT_EQ(batch.find("__URLS__"), std::string::npos);
    EXPECT_EQ(batch.find("__CONC__"), std::string::npos);
    EXPECT_EQ(batch.find("__ORIGIN__"), std::string::npos);
    // A data URL holding another placeholder's text is data, not a marker.
    auto odd = uploadBatchJS({"__CONC__", "__ORIGIN__"}, 3, "http://seller.shopee.localhost:8123");
    // Filling the markers one after another over the whole text would turn the first entry into 3,
    // so inserted data must stay out of later replacements.
    EXPECT_NE(odd.find("var urls = [\"__CONC__\",\"__ORIGIN__\"]"), std::string::npos);
    EXPECT_NE(odd.find("var CONC = 3;"), std::string::npos);
    // A port other than the scheme's default is part of the origin and has to stay.
    EXPECT_NE(odd.find("location.origin !== \"http://seller.shopee.localhost:8123\""), std::string::npos);
    // An origin that gives none matches no page.
    EXPECT_NE(uploadBatchJS({}, 3, "not a url").find("location.origin !== \"\""), std::string::npos);
}

TEST(UploadOperations, EmptyInputsNeverTouchTheBrowser) {
    test::TempHome home;
    ::setenv("NIMBRA_BROWSER", (home.root() / "no-such-browser").c_str(), 1);
    App app("default");
    // The configured browser does not exist, so an attempt to start it would fail; an empty input
    // has to give an empty success without getting that far.
    EXPECT_TRUE(UploadViaBrowserBatch(app.browser, {})->empty());
    EXPECT_TRUE(UploadWatermarkedChunk(app.browser, {})->empty());
    EXPECT_TRUE(ReplaceImagesChunk(app.browser, {})->empty());
    EXPECT_TRUE(ReplaceImagesBatch(app.browser, {})->empty());
    EXPECT_EQ(app.browser.session, nullptr);
    ::unsetenv("NIMBRA_BROWSER");
}

TEST(UploadOperations, ResultJsonKeys) {
    // A failure carries its kind beside its text.
    json j = std::vector<UploadResult>{{"https://cf.shopee.tw/file/a", ""}, {"", "上传失败"},
                                       {"", "DevTools 会话已结束", ErrorKind::closed}};
    // Keys come out sorted because json objects are ordered maps. A success has no kind; a failure
    // without a stated one is written as internal.
    EXPECT_EQ(j.dump(), R"([{"error":"","url":"https://cf.shopee.tw/file/a"},{"error":"上传失败","kind":"internal","url":""},)"
                        R"({"error":"DevTools 会话已结束","kind":"closed","url":""}])");
    // Reading back must cope with the missing kind of a success and restore closed for the last
    // entry.
    EXPECT_EQ(j.get<std::vector<UploadResult>>(), (std::vector<UploadResult>{{"https://cf.shopee.tw/file/a", ""},
                                                                             {"", "上传失败"},
                                                                             {"", "DevTools 会话已结束", ErrorKind::closed}}));
}

}  // namespace
}  // namespace nimbra
