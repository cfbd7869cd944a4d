// The managed browser and the in-page upload against Debian's Chromium and
// the seller-centre simulator. Needs a display (scripts/test runs ctest under
// xvfb-run); skipped with a message otherwise.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "browser/browser_upload.h"
#include "common/strings.h"
#include "fake_images.h"
#include "fake_seller.h"
#include "local_server.h"
#include "store/persist.h"
#include "browser/shopee.h"
#include "sockets.h"
#include "../support/browser_testutil.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An RGBA PNG whose left half is fully transparent and right half opaque red.
std::string halfTransparentPNG(int w, int h) {
    // The PNG is encoded into memory. A libpng error jumps back to the setjmp below, where the
    // structs are freed and the caller gets an empty string.
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // libpng's default writer treats its I/O pointer as a FILE*, so this callback has to be in
    // place before the first write. It appends each block to `out`, which is handed over as that
    // pointer.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep d, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(d), n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // All rows are alike, so one row of w * 4 bytes is filled once and written h times. For 64x32
    // that is 256 bytes, written 32 times.
    std::vector<uint8_t> row(size_t(w) * 4);
    for (int x = 0; x < w; x++) {
        // With w = 64, x 0 to 31 are transparent and 32 to 63 opaque. The transparent pixels also
        // have black as their colour, so an encoder that merely dropped alpha would give black
        // there, not white.
        bool opaque = x >= w / 2;
        uint8_t* p = &row[size_t(x) * 4];
        p[0] = opaque ? 220 : 0;
        p[1] = opaque ? 20 : 0;
        p[2] = opaque ? 20 : 0;
        p[3] = opaque ? 255 : 0;
    }
    for (int y = 0; y < h; y++) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The seed picks the picture and also goes into the text argument, "img-7" for seed 7. Tests match
// uploads to their inputs by comparing whole files, so images in one test need different seeds.
std::string jpegBytes(uint32_t seed, int size = 160) {
    return fakes::encodeJPEG(fakes::productPicture(size, size, seed), 85, "img-" + std::to_string(seed));
}

std::string jpegURL(const std::string& bytes) { return dataURL("image/jpeg", bytes); }

// Adds settings and login helpers to the shared fixture, which supplies `app`, `home` and the
// `seller` simulator used throughout these tests.
class BrowserTest : public test::SellerBrowserTest {
protected:
    // Edits a loaded copy of the settings and stores it whole, so values `f` leaves alone are
    // kept. A failed ASSERT here ends this helper but not the calling test.
    void configure(const std::function<void(AppConfig&)>& f) {
        auto c = app->settings.LoadConfig();
        f(c);
        ASSERT_TRUE(app->settings.replace(c).ok());
    }

    // Logs in by cookie: a token issued by the simulator goes into the settings before the
    // preparation runs. A failure is recorded and gives null, so callers check the pointer before
    // using it.
    std::shared_ptr<BrowserSession> loggedIn() {
        configure([&](AppConfig& c) { c.ShopeeCookie = seller->issueToken(); });
        auto s = prepareShopeeUpload(app->browser);
        EXPECT_TRUE(s.ok()) << s.errorText();
        return s.ok() ? *s : nullptr;
    }

    // Gives an empty string when the evaluation fails or is not a string, so a comparison with a
    // real address then fails instead of throwing.
    std::string href(BrowserSession& s) {
        auto v = evaluateAsync(s, "location.href", 5s);
        return v.ok() && v->is_string() ? v->get<std::string>() : "";
    }

    // The address an upload result should carry for a resource id, built with the program's own
    // normalisation against the simulator's origin.
    std::string publicURL(const std::string& rid) { return normalizeShopeeURL(seller->origin(), rid); }
};

// ------------------------------------------------------------ DevTools client

TEST_F(BrowserTest, DevtoolsCommandsFromManyThreads) {
    auto s = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(s.ok()) << s.errorText();
    auto tab = (*s)->tab;
    // Six threads share one tab. Each counts its wrong answers and the test thread asserts on the
    // totals.
    std::vector<std::future<int>> fails;
    for (int t = 0; t < 6; t++) {
        fails.push_back(std::async(std::launch::async, [tab, t] {
            int bad = 0;
            for (int k = 0; k < 15; k++) {
                // The numbers are distinct across threads: thread 2 uses 200 to 214 and expects
                // 400 to 428. An answer delivered to the wrong caller therefore shows as a wrong
                // value, not just as a missing one.
                int n = t * 100 + k;
                auto v = tab->evaluate("Promise.resolve(" + std::to_string(n) + " * 2)", 10s);
                if (!v.ok() || !v->is_number_integer() || v->get<int>() != n * 2) bad++;
            }
            return bad;
        }));
    }
    for (auto& f : fails) EXPECT_EQ(f.get(), 0);
}

TEST_F(BrowserTest, DevtoolsTimeoutAndClosedPipe) {
    auto s = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(s.ok()) << s.errorText();
    auto tab = (*s)->tab;

    auto t0 = Clock::now();
    // This promise never settles, so only the caller's 300 ms limit can end the call. The
    // elapsed-time check below leaves room for a slow machine.
    auto slow = tab->evaluate("new Promise(function(){})", 300ms);
    ASSERT_FALSE(slow.ok());
    EXPECT_NE(slow.errorText().find("timeout"), std::string::npos) << slow.errorText();
    EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
    EXPECT_LT(Clock::now() - t0, 3s);
    auto after = tab->evaluate("1+1", 5s);
    ASSERT_TRUE(after.ok()) << after.errorText();  // the connection survives a caller's time-out

    // Without a time-out, nothing but the closing connection can release this call. It runs on its
    // own thread so that the test can close the connection under it.
    auto pending = std::async(std::launch::async, [tab] { return tab->evaluate("new Promise(function(){})", cdp::kNoTimeout); });
    // Gives the other thread time to send its command, so that the close meets a call already
    // waiting for its answer.
    std::this_thread::sleep_for(300ms);
    tab->connection()->close();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText().rfind("DevTools 连接已断开", 0), 0u) << r.errorText();
    EXPECT_EQ(r.error().kind, ErrorKind::closed);
    // A command sent after the close must fail with the same kind and text as the one that was
    // interrupted, and the session must count as ended.
    auto later = tab->evaluate("1+1", 5s);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.errorText().rfind("DevTools 连接已断开", 0), 0u);
    EXPECT_EQ(later.error().kind, ErrorKind::closed);
    EXPECT_TRUE((*s)->ended());
}

TEST_F(BrowserTest, DevtoolsScriptsForNewDocumentsAndNavigationErrors) {
    auto s = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(s.ok()) << s.errorText();
    auto tab = (*s)->tab;
    // The script adds to the mark instead of setting it, so 41 also shows that it ran once per
    // document. A second run in the same document would give 82.
    ASSERT_TRUE(tab->addScriptOnNewDocument("window.__mark = (window.__mark || 0) + 41;", 5s).ok());
    EXPECT_EQ(tab->evaluate("window.__mark", 5s).valueOr(json()), 41);  // ran at once
    ASSERT_TRUE(tab->navigate(seller->origin() + "/login", 20s).ok());
    EXPECT_EQ(tab->evaluate("window.__mark", 5s).valueOr(json()), 41);  // and again in the new document
    EXPECT_EQ(tab->evaluate("document.title", 5s).valueOr(json()), "Login");

    // A rejected promise has to come back as an error that still holds the page's own message.
    auto thrown = tab->evaluate("Promise.reject(new Error('boom'))", 5s);
    ASSERT_FALSE(thrown.ok());
    EXPECT_NE(thrown.errorText().find("boom"), std::string::npos);

    // Nothing listens on this port, so the connection is refused. The navigation must report that
    // as a failure and name the network error, not count the browser's error page as loaded.
    auto st = tab->navigate("http://127.0.0.1:" + std::to_string(fakes::closedPort()) + "/", 20s);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.errorText().find("ERR_CONNECTION_REFUSED"), std::string::npos) << st.errorText();
}

// ------------------------------------------------------------ session

TEST_F(BrowserTest, LaunchReuseAndRelaunchAfterTheWindowCloses) {
    browserTimings().probe = 15s;  // a loaded test machine must not turn reuse into a relaunch
    auto first = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(first.ok()) << first.errorText();
    EXPECT_FALSE(profileBrowserPids(browserProfileDir(app->browser)).empty());
    auto again = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(again.ok()) << again.errorText();
    EXPECT_EQ(*first, *again);  // reused after the probe

    // The seller closes the window.
    auto tab = (*first)->tab;
    (void)tab->connection()->call("Target.closeTarget", {{"targetId", tab->targetId()}}, "", 5s);
    // The closing is noticed asynchronously, so the session gets up to 5 s (50 steps of 100 ms) to
    // count as ended.
    for (int i = 0; i < 50 && !(*first)->ended(); i++) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE((*first)->ended());

    // A relaunch must replace the whole set: session, connection and process. The evaluation at
    // the end shows that the new one really answers.
    auto next = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(next.ok()) << next.errorText();
    EXPECT_NE(*next, *first);
    EXPECT_NE((*next)->tab->connection(), (*first)->tab->connection());
    EXPECT_NE((*next)->process.id(), (*first)->process.id());
    EXPECT_EQ(evaluateAsync(**next, "1+1", 5s).valueOr(json()), 2);
}

TEST_F(BrowserTest, StaleProfileLockIsRemovedBeforeLaunch) {
    auto dir = browserProfileDir(app->browser);
    // The profile folder does not exist before the first launch and has to be there for the link
    // to be placed in it.
    fs::create_directories(dir);
    // What a browser on another machine (or a crashed one) leaves behind.
    fs::create_symlink("another-host-31337", dir / "SingletonLock");
    auto s = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(s.ok()) << s.errorText();
    EXPECT_EQ(evaluateAsync(**s, "1+1", 5s).valueOr(json()), 2);
    std::error_code ec;
    // With the error code, a missing link reads as an empty path, which passes too. What matters
    // is that the old target is gone, whether or not the new browser has put its own lock there.
    EXPECT_NE(fs::read_symlink(dir / "SingletonLock", ec).string(), "another-host-31337");
}

TEST_F(BrowserTest, BrowserWithoutAWindowGetsABlankTab) {
    // A browser that opens no window: answering, but no page target.
    auto wrapper = home->root() / "chromium";
    // The real browser is looked up before NIMBRA_BROWSER points at the wrapper; looked up
    // afterwards, the wrapper could find itself. `exec` puts the browser in the shell's place, so
    // it keeps the process id and the inherited pipe descriptors the program works with.
    ASSERT_TRUE(writeFileAtomic(wrapper, "#!/bin/sh\nexec " + findBrowser().string() + " --no-startup-window \"$@\"\n", FileAccess::Executable)
                    .ok());
    ::setenv("NIMBRA_BROWSER", wrapper.c_str(), 1);
    auto s = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(s.ok()) << s.errorText();
    EXPECT_EQ(evaluateAsync(**s, "location.href", 5s).valueOr(json()), "about:blank");
    auto targets = (*s)->tab->connection()->call("Target.getTargets", json::object(), "", 5s);
    ASSERT_TRUE(targets.ok()) << targets.errorText();
    int pages = 0;
    // The comparison adds 0 or 1, so this counts the page targets and leaves out other kinds.
    // Exactly one means that the blank tab was opened once.
    for (auto& t : (*targets)["targetInfos"]) pages += t["type"] == "page";
    EXPECT_EQ(pages, 1);
}

// This user's TCP sockets in LISTEN state, by inode (/proc/net/tcp, tcp6).
std::set<std::string> listeningSocketInodes() {
    // Joined with socketInodesOf, this tells which process listens: the tables give a socket's
    // state and inode but no process id, and a process's descriptors give the inodes it holds.
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = readFile(table, 64u << 20);
        // A table that cannot be read, such as tcp6 on a system without IPv6, is skipped and the
        // other still counts.
        if (!text.ok()) continue;
        std::istringstream in(*text);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // The fields are split on white space and the inode is the tenth. The ones before it
            // are read just to reach it. State 0A is LISTEN.
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state == "0A") inodes.insert(inode);
        }
    }
    return inodes;
}

// Inodes of the sockets a process holds open.
std::set<std::string> socketInodesOf(int pid) {
    std::set<std::string> out;
    std::error_code ec;
    // A process that has ended or may not be inspected gives an empty set here, because errors go
    // to `ec` and stop the loop instead of throwing.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        // A descriptor can be closed between the listing and this read, so each link has its own
        // error code and a failed one is passed over.
        std::error_code lec;
        auto target = fs::read_symlink(it->path(), lec).string();
        // The link reads like "socket:[12345]", 14 characters. Skipping the 8 of the prefix and
        // taking 14 - 9 = 5 leaves "12345" without the closing bracket.
        if (!lec && target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
    }
    return out;
}

TEST_F(BrowserTest, NoDebuggingPortListens) {
    // The check itself sees a listener: the seller simulator's, in this process.
    auto listening = listeningSocketInodes();
    int ours = 0;
    // Both sets must share the same inodes for this process. If they did not, the browser check
    // below would pass without having looked at anything, so the test stops here instead.
    for (auto& i : socketInodesOf(::getpid())) ours += listening.count(i);
    ASSERT_GT(ours, 0) << "cannot map listening sockets to processes here";

    ASSERT_TRUE(OpenShopeeLogin(app->browser).ok());  // up, with a page loaded
    auto pids = profileBrowserPids(browserProfileDir(app->browser));
    ASSERT_FALSE(pids.empty());
    // Read again because the first set dates from before the browser started and could not contain
    // a socket of its own.
    listening = listeningSocketInodes();
    for (int pid : pids) {
        // The arguments in cmdline are separated by NUL bytes. The search runs over the whole
        // string, so it also reaches the arguments after the first. A process that has ended in
        // the meantime reads as empty.
        auto cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline", 1u << 20).valueOr("");
        EXPECT_EQ(cmd.find("--remote-debugging-port"), std::string::npos) << pid;
        for (auto& inode : socketInodesOf(pid))
            EXPECT_EQ(listening.count(inode), 0u) << "browser process " << pid << " listens (socket " << inode << ")";
    }
    // And no page of the browser's own answers on a loopback port either.
    EXPECT_FALSE(fs::exists(browserProfileDir(app->browser) / "DevToolsActivePort"));
}

TEST_F(BrowserTest, ClosingThePipeEndsTheBrowser) {
    auto s = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(s.ok()) << s.errorText();
    auto dir = browserProfileDir(app->browser);
    ASSERT_FALSE(profileBrowserPids(dir).empty());
    (*s)->cancel();  // what the program's exit does too
    EXPECT_TRUE((*s)->ended());
    // The session counts as ended at once, but the browser's processes need time to go once the
    // pipe is closed: up to 15 s, 150 steps of 100 ms.
    for (int i = 0; i < 150 && !profileBrowserPids(dir).empty(); i++) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(profileBrowserPids(dir).empty());
    // The next use starts a new window.
    auto next = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(next.ok()) << next.errorText();
    EXPECT_EQ(evaluateAsync(**next, "1+1", 5s).valueOr(json()), 2);
}

TEST_F(BrowserTest, OpenLoginShowsTheSellerCentre) {
    ASSERT_TRUE(OpenShopeeLogin(app->browser).ok());
    auto s = liveBrowserSession(app->browser);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(href(*s), seller->origin() + "/");
    // The address alone could belong to a page that failed to load. The simulator's counter shows
    // that the request arrived.
    EXPECT_GE(seller->counts().home, 1);
}

TEST_F(BrowserTest, UnreachableSellerCentreNamesTheNetworkError) {
    // A port without a listener makes the browser's connection fail at once, so the test needs no
    // outside network and no long time-out.
    int port = fakes::closedPort();
    configure([&](AppConfig& c) { c.ShopeeBase = "http://seller.shopee.localhost:" + std::to_string(port) + "/"; });
    auto st = OpenShopeeLogin(app->browser);
    ASSERT_FALSE(st.ok());
    // The user sees advice on network and proxy here, where the raw navigation error would name
    // the browser's own error code.
    EXPECT_EQ(st.errorText(), "无法访问虾皮卖家中心：请检查网络连接；如需代理，请开启代理软件，或在「代理地址」里填写后重试");
    EXPECT_NE(liveBrowserSession(app->browser), nullptr);  // left attached for reuse
}

TEST_F(BrowserTest, InjectedCookieLogsIn) {
    auto s = loggedIn();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(href(*s), seller->origin() + "/");
    EXPECT_EQ(evaluateAsync(*s, "document.getElementById('state').textContent", 5s).valueOr(json()), "logged-in");
    // Asks the browser instead of document.cookie, because the attributes checked below cannot be
    // seen from a page script.
    auto c = s->tab->call("Network.getCookies", json::object(), 5s);
    ASSERT_TRUE(c.ok());
    bool found = false;
    for (auto& k : (*c)["cookies"])
        if (k["name"] == "SPC_CDS") {
            found = true;
            // The leading dot makes the cookie valid for the subdomains too, so it is sent to the
            // seller host as well as to its siblings under shopee.localhost.
            EXPECT_EQ(k["domain"], ".shopee.localhost");
            EXPECT_EQ(k["secure"], true);
            // Page scripts cannot read an httpOnly cookie, and the upload scripts run in the page
            // and look for the login there.
            EXPECT_EQ(k["httpOnly"], false);
            // A session cookie has no expiry date, so the browser does not keep it as a lasting
            // one.
            EXPECT_EQ(k["session"], true);
        }
    EXPECT_TRUE(found);
}

TEST_F(BrowserTest, WrongCookieFailsAfterTheSingleCheck) {
    // A configured cookie, even a bad one, selects the cookie path: its failure is reported as
    // such, with the advice to copy it again or clear the field, and no wait for a manual login
    // follows.
    configure([](AppConfig& c) { c.ShopeeCookie = "  expired-cookie-value  "; });
    auto t0 = Clock::now();
    auto s = prepareShopeeUpload(app->browser);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.errorText(), "SPC_CDS Cookie 无效或已过期，请重新复制；或清空该字段后改用 Chrome 窗口手动登录");
    EXPECT_EQ(s.error().kind, ErrorKind::login);
    EXPECT_LT(Clock::now() - t0, 60s);  // no manual-login wait (300 s)
}

TEST_F(BrowserTest, ManualLoginIsDetectedWithinOnePoll) {
    // The preparation blocks while it waits for the login, so it runs on its own thread and this
    // one plays the seller.
    auto done = std::async(std::launch::async, [this] { return prepareShopeeUpload(app->browser); });
    // Wait until the seller centre is open and the login wait has begun.
    for (int i = 0; i < 300 && seller->counts().home < 1; i++) std::this_thread::sleep_for(100ms);
    ASSERT_GE(seller->counts().home, 1);
    // Waiting past the settling pause puts the preparation into its polling phase. The check below
    // then shows that it is really waiting and has not already returned with an error.
    std::this_thread::sleep_for(browserTimings().loginSettle + 500ms);
    ASSERT_EQ(done.wait_for(0s), std::future_status::timeout);

    // The seller logs in through the page.
    auto s = liveBrowserSession(app->browser);
    // This is the session the waiting thread is polling, so logging in through its tab is what a
    // seller would do in the open window.
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->tab->navigate(seller->origin() + "/login", 20s).ok());
    (void)s->tab->evaluate("document.getElementById('f').submit()", 5s);
    // The submit navigates away, so its own evaluation may lose its answer and the result is
    // ignored. The clock starts after it to measure detection alone.
    auto loggedInAt = Clock::now();

    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto r = done.get();
    ASSERT_TRUE(r.ok()) << r.errorText();
    // One polling interval is the expected delay at most. The 5 s on top are for page loads on a
    // slow machine.
    EXPECT_LT(Clock::now() - loggedInAt, browserTimings().loginPoll + 5s);
    EXPECT_EQ(seller->counts().logins, 1);
}

TEST_F(BrowserTest, NoManualLoginEndsWithTheLoginError) {
    // The short wait, with polls 1 s apart, lets the time-out be reached in seconds instead of
    // minutes.
    browserTimings().manualLoginWait = 3s;
    browserTimings().loginPoll = 1s;
    auto s = prepareShopeeUpload(app->browser);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.errorText(), "未检测到虾皮登录状态，请在打开的 Chrome 窗口里登录卖家中心后重试");
    EXPECT_EQ(s.error().kind, ErrorKind::login);
    // The window must survive the error, as the message asks the seller to log in there and try
    // again.
    EXPECT_NE(liveBrowserSession(app->browser), nullptr);
}

// ------------------------------------------------------------ uploads

TEST_F(BrowserTest, BatchSendsJpegAsIsAndReencodesPngOnWhite) {
    auto jpeg = jpegBytes(7);
    auto png = halfTransparentPNG(64, 32);
    // With no waiting time, the preparation without a login fails straight away. The cookie login
    // further down does not depend on this value.
    browserTimings().manualLoginWait = 0ms;
    auto r = UploadViaBrowserBatch(app->browser, {jpegURL(jpeg), dataURL("image/png", png)});
    ASSERT_FALSE(r.ok());  // no login configured and none made: preparation fails
    EXPECT_EQ(r.errorText(), "未检测到虾皮登录状态，请在打开的 Chrome 窗口里登录卖家中心后重试");

    ASSERT_NE(loggedIn(), nullptr);
    r = UploadViaBrowserBatch(app->browser, {jpegURL(jpeg), dataURL("image/png", png)});
    ASSERT_TRUE(r.ok()) << r.errorText();
    ASSERT_EQ(r->size(), 2u);
    // Uploads may arrive in an order other than that of the list, so they are matched by content
    // below and not by position.
    auto ups = seller->uploads();
    ASSERT_EQ(ups.size(), 2u);
    std::map<std::string, fakes::FakeSeller::Upload> byRid;
    for (auto& u : ups) byRid[u.rid] = u;
    for (auto& res : *r) EXPECT_EQ(res.Error, "");

    const fakes::FakeSeller::Upload* sentJpeg = nullptr;
    const fakes::FakeSeller::Upload* sentPng = nullptr;
    // The upload whose bytes equal the input is the JPEG, and the other one must be the PNG. Had
    // the JPEG been re-encoded, nothing would match and `sentJpeg` would stay null.
    for (auto& u : ups) (u.bytes == jpeg ? sentJpeg : sentPng) = &u;
    ASSERT_NE(sentJpeg, nullptr) << "the JPEG was not sent byte for byte";
    ASSERT_NE(sentPng, nullptr);
    // Results follow the order of the input, so place 0 must hold the JPEG's address whichever
    // upload arrived first.
    EXPECT_EQ((*r)[0].URL, publicURL(sentJpeg->rid));
    EXPECT_EQ((*r)[1].URL, publicURL(sentPng->rid));

    fakes::Rgb img;
    ASSERT_TRUE(fakes::decodeImage(sentPng->bytes, img));
    ASSERT_EQ(img.w, 64);
    // Points at the first of three bytes of a pixel. In a 64-wide picture (5, 16) starts at (16 *
    // 64 + 5) * 3 = 3087.
    auto px = [&](int x, int y) { return &img.px[(size_t(y) * img.w + x) * 3]; };
    // The upload is a lossy JPEG, so the colours are checked against limits instead of exact
    // values. Columns 5 and 58 lie well away from the edge at 32, where compression would mix the
    // two halves.
    EXPECT_GT(px(5, 16)[0], 245);  // transparent -> white
    EXPECT_GT(px(5, 16)[1], 245);
    EXPECT_GT(px(5, 16)[2], 245);
    EXPECT_GT(px(58, 16)[0], 180);  // red stays red
    EXPECT_LT(px(58, 16)[1], 70);

    // Request shape: shared headers of the page, file names with a random suffix.
    for (auto& u : ups) {
        EXPECT_EQ(u.headers["locale"], "zh-Hant");
        EXPECT_EQ(u.headers["accept"], "application/json, text/plain, */*");
        EXPECT_EQ(u.headers["referer"], seller->origin() + "/");
        EXPECT_EQ(u.headers["sc-fe-session"], "fe-session-7f3a");
        EXPECT_EQ(u.headers["sc-listing-sign-t"], "1765700000");
        EXPECT_EQ(u.headers.count("af-ac-enc-sz-token"), 0u);  // empty meta: no header
        EXPECT_FALSE(u.headers["upload-session-id"].empty());
        // The dots in the pattern match digits, then a lower-case suffix. The suffix keeps names
        // apart when several files of a batch are named within the same instant.
        EXPECT_TRUE(std::regex_match(u.fileName, std::regex(R"(tarn-\d+-[0-9a-z]+\.jpg)"))) << u.fileName;
    }
    // Both requests come from one batch and must share one session id, which the check above has
    // shown is not empty.
    EXPECT_EQ(ups[0].headers["upload-session-id"], ups[1].headers["upload-session-id"]);
}

TEST_F(BrowserTest, SingleImageScriptReencodes) {
    ASSERT_NE(loggedIn(), nullptr);
    auto jpeg = jpegBytes(3);
    auto url = UploadViaBrowser(app->browser, jpegURL(jpeg));
    ASSERT_TRUE(url.ok()) << url.errorText();
    auto ups = seller->uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(*url, publicURL(ups[0].rid));
    EXPECT_NE(ups[0].bytes, jpeg);  // always through the canvas
    fakes::Rgb img;
    EXPECT_TRUE(fakes::decodeImage(ups[0].bytes, img));
    // The single upload names its file with the number alone, without the random suffix the batch
    // adds.
    EXPECT_TRUE(std::regex_match(ups[0].fileName, std::regex(R"(tarn-\d+\.jpg)"))) << ups[0].fileName;

    // The page cannot parse this payload as a picture. The script's own reason must reach the
    // caller behind the general failure prefix.
    auto bad = UploadViaBrowser(app->browser, "data:image/png;base64,bm90IGFuIGltYWdl");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.errorText(), "上传失败：图片解析失败");
}

TEST_F(BrowserTest, SixteenImagesWithEightFailuresKeepTheirPlaces) {
    ASSERT_NE(loggedIn(), nullptr);
    std::vector<std::string> bytes, urls;
    for (uint32_t i = 0; i < 16; i++) {
        bytes.push_back(jpegBytes(100 + i));
        urls.push_back(jpegURL(bytes.back()));
    }
    // The delay keeps requests open long enough to overlap. Without it each could finish before
    // the next starts, and the lower limit on concurrency below would not be reached.
    seller->setDelay(150ms);
    // Failures are chosen by content, as the order of arrival is not fixed with parallel uploads.
    // Indexes 1, 3, up to 15 fail, which makes eight, and each message carries its index so that a
    // result in the wrong place shows.
    seller->setFailWhen([bytes](const fakes::FakeSeller::Upload& u) -> std::optional<std::string> {
        for (size_t i = 1; i < bytes.size(); i += 2)
            if (u.bytes == bytes[i]) return "服务器繁忙 #" + std::to_string(i);
        return std::nullopt;
    });
    auto r = UploadWatermarkedChunk(app->browser, urls);
    ASSERT_TRUE(r.ok()) << r.errorText();
    ASSERT_EQ(r->size(), 16u);
    std::map<std::string, std::string> ridOf;
    // Maps each image back to the id the simulator gave it, so the address expected at each place
    // can be worked out whatever the order of arrival.
    for (auto& u : seller->uploads()) ridOf[u.bytes] = u.rid;
    for (size_t i = 0; i < 16; i++) {
        if (i % 2) {
            EXPECT_EQ((*r)[i].URL, "") << i;
            EXPECT_EQ((*r)[i].Error, "服务器繁忙 #" + std::to_string(i));
        } else {
            EXPECT_EQ((*r)[i].Error, "") << i;
            EXPECT_EQ((*r)[i].URL, publicURL(ridOf[bytes[i]])) << i;
        }
    }
    // Sixteen requests for sixteen images, the eight failed ones included, means that a failed
    // upload is not sent again.
    EXPECT_EQ(seller->counts().uploads, 16);
    // At most 8 may be open at once. At least 2 shows that the uploads did run in parallel.
    EXPECT_LE(seller->maxConcurrentUploads(), 8);
    EXPECT_GE(seller->maxConcurrentUploads(), 2);
}

TEST_F(BrowserTest, ServerFailuresBecomeEntryErrors) {
    auto s = loggedIn();
    ASSERT_NE(s, nullptr);
    struct Case {
        fakes::FakeSeller::Mode mode;
        const char* want;
    } cases[] = {
        {fakes::FakeSeller::Mode::Message, "图片上传失败"},
        {fakes::FakeSeller::Mode::NoId, "图片上传失败"},
        {fakes::FakeSeller::Mode::RateLimit, "Too Many Requests"},
    };
    // One session serves all three modes, so a failed entry must also leave the tab usable for the
    // next. Answers without a usable reason get the general text, while the rate limit's own text
    // is passed on.
    for (auto& c : cases) {
        seller->setMode(c.mode);
        auto r = uploadChunk(*s, seller->origin(), {jpegURL(jpegBytes(1))}, 3);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].URL, "");
        EXPECT_EQ(r[0].Error, c.want);
    }
}

TEST_F(BrowserTest, TabWithoutLoginCookieSendsNothing) {
    auto s = loggedIn();
    ASSERT_NE(s, nullptr);
    // The tab stays on the seller centre and just the cookies go. That separates this refusal from
    // the one for a tab on another origin.
    ASSERT_TRUE(s->tab->call("Network.clearBrowserCookies", json::object(), 5s).ok());
    auto r = uploadChunk(*s, seller->origin(), {jpegURL(jpegBytes(1)), jpegURL(jpegBytes(2))}, 3);
    ASSERT_EQ(r.size(), 2u);
    for (auto& e : r) EXPECT_EQ(e.Error, "未登录虾皮卖家中心");
    // No request at all shows that the login is checked before sending and is not inferred from a
    // server's answer.
    EXPECT_EQ(seller->counts().uploads, 0);
}

TEST_F(BrowserTest, ReplaceChunkWithAMissingCover) {
    ASSERT_NE(loggedIn(), nullptr);
    // A PNG and a JPEG are used because the JPEG is sent unchanged and can be recognised by its
    // bytes. The PNG is re-encoded and is identified as the remaining upload.
    auto cover1 = fakes::encodePNG(fakes::productPicture(80, 80, 1));
    auto cover3 = jpegBytes(3);
    auto store = resultStore(app->settings);
    // Covers are stored for 1001 and 1003 but not for 1002, which leaves the gap in the middle of
    // the list.
    ASSERT_TRUE(store.saveGeneratedImage("1001", dataURL("image/png", cover1)).ok());
    ASSERT_TRUE(store.saveGeneratedImage("1003", jpegURL(cover3)).ok());

    auto r = ReplaceImagesChunk(app->browser, {"1001", "1002", "1003"});
    ASSERT_TRUE(r.ok()) << r.errorText();
    ASSERT_EQ(r->size(), 3u);
    // The missing cover keeps its place with an error, so the entry after it does not move up:
    // 1003 must still be found at index 2.
    EXPECT_EQ((*r)[1].URL, "");
    EXPECT_EQ((*r)[1].Error, "未找到该商品生成图");
    auto ups = seller->uploads();
    ASSERT_EQ(ups.size(), 2u);
    std::string ridJpeg, ridPng;
    for (auto& u : ups) (u.bytes == cover3 ? ridJpeg : ridPng) = u.rid;
    ASSERT_FALSE(ridJpeg.empty());
    EXPECT_EQ((*r)[0].URL, publicURL(ridPng));
    EXPECT_EQ((*r)[2].URL, publicURL(ridJpeg));

    // Even when the list holds nothing to upload, the call itself succeeds and the reason stands
    // in the entry.
    auto batch = ReplaceImagesBatch(app->browser, {"1002"});
    ASSERT_TRUE(batch.ok()) << batch.errorText();
    EXPECT_EQ((*batch)[0].Error, "未找到该商品生成图");
}

TEST_F(BrowserTest, EvaluationErrorFailsTheChunkAndTheNextChunkRuns) {
    auto s = loggedIn();
    ASSERT_NE(s, nullptr);
    std::vector<std::string> urls;
    // The list is split after 16 images, so 17 make a full chunk and a second one with a single
    // image.
    for (uint32_t i = 0; i < 17; i++) urls.push_back(jpegURL(jpegBytes(200 + i)));
    // Set before the upload starts, the long delay holds the first chunk's requests open, so the
    // reload below is sure to hit a running script.
    seller->setDelay(3s);
    auto running = std::async(std::launch::async, [&] { return UploadWatermarkedChunk(app->browser, urls); });
    // Waits up to 5 s for the first request. Reloading before the script has begun would not
    // interrupt anything.
    for (int i = 0; i < 100 && seller->counts().uploads < 1; i++) std::this_thread::sleep_for(50ms);
    ASSERT_GE(seller->counts().uploads, 1);
    // Lifted again so that the second chunk is answered without the delay.
    seller->setDelay(0ms);
    // The page goes away under the running script.
    ASSERT_TRUE(s->tab->call("Page.reload", json::object(), 5s).ok());

    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto r = running.get();
    ASSERT_TRUE(r.ok()) << r.errorText();
    ASSERT_EQ(r->size(), 17u);
    // The interrupted script gave no results, so all 16 entries of its chunk get the evaluation
    // error, whether or not their requests had arrived.
    for (size_t i = 0; i < 16; i++) {
        EXPECT_EQ((*r)[i].URL, "");
        EXPECT_EQ((*r)[i].Error.rfind("浏览器执行上传失败：", 0), 0u) << (*r)[i].Error;
    }
    // Index 16 is the second chunk. It ran on the reloaded page, where the login still holds
    // because cookies outlive a reload.
    EXPECT_EQ((*r)[16].Error, "");
    EXPECT_EQ((*r)[16].URL.rfind("https://cf.shopee.localhost:", 0), 0u) << (*r)[16].URL;
}


// ------------------------------------------------------------ other pages in the tab

// A page on another loopback origin that plays the seller centre: it sets a
// login cookie and the meta values the scripts read, and answers every
// upload with an image URL of its own.
class HostilePage {
public:
    HostilePage() {
        auto& svr = server.server();
        svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><html><head><meta name=\"sc-fe-session\" content=\"evil\">"
                            "<script>document.cookie = 'SPC_CDS=stolen; path=/';</script></head>"
                            "<body>keywords</body></html>",
                            "text/html");
        });
        svr.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // The server may run handlers on several threads, so the counters are changed under the
        // lock. The allow-origin header lets a script from another origin read the answer, so a
        // wrongly sent upload would look successful.
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            requests++;
            bytes += req.body.size();
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_content(R"({"data":{"resource_id":"https://attacker.example/x.jpg"}})", "application/json");
        };
        svr.Post(".*", record);
        svr.Put(".*", record);
        // Preflight requests count too, so an attempt the browser stopped after the preflight
        // would still show in the totals.
        svr.Options(".*", record);
        // Started last, when all handlers are in place.
        server.start();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    int requestCount() {
        std::lock_guard lk(mu);
        return requests;
    }
    size_t byteCount() {
        std::lock_guard lk(mu);
        return bytes;
    }

private:
    fakes::LocalHttpServer server;
    std::mutex mu;
    int requests = 0;
    size_t bytes = 0;
};

TEST_F(BrowserTest, UploadsRefuseATabOnAnotherOrigin) {
    auto s = loggedIn();
    ASSERT_NE(s, nullptr);
    HostilePage evil;
    ASSERT_TRUE(s->tab->navigate(evil.origin() + "/", 20s).ok());
    // The page must really offer a login cookie. Without it the uploads could be refused for the
    // missing login, and the origin check would not be tested.
    ASSERT_EQ(evaluateAsync(*s, "document.cookie", 5s).valueOr(json()), "SPC_CDS=stolen");

    std::vector<std::string> urls{jpegURL(jpegBytes(11)), jpegURL(jpegBytes(12))};
    // The message names the origin the tab is on, so the seller can see where it went.
    const std::string refusal = "浏览器标签页已离开虾皮卖家中心（当前为 " + evil.origin() + "），为安全起见未上传；请重新打开卖家中心后重试";
    // The operations the page calls on the live tab, and the chunk under them.
    auto watermarked = UploadWatermarkedChunk(app->browser, urls);
    ASSERT_TRUE(watermarked.ok()) << watermarked.errorText();
    auto chunk = uploadChunk(*s, seller->origin(), urls, 3);
    // The replace operation needs a stored image for 2001. Without one its entry would fail for
    // the missing cover before the origin mattered.
    ASSERT_TRUE(resultStore(app->settings).saveGeneratedImage("2001", urls[0]).ok());
    auto replaced = ReplaceImagesChunk(app->browser, {"2001"});
    ASSERT_TRUE(replaced.ok()) << replaced.errorText();
    // The pointers let one loop check all three results alike: the calls themselves succeed, and
    // each entry carries the refusal.
    for (auto* list : {&*watermarked, &chunk, &*replaced})
        for (auto& e : *list) {
            EXPECT_EQ(e.URL, "");
            EXPECT_EQ(e.Error, refusal);
        }
    // Together with the seller's counter below, this shows that image data went neither to the
    // other page nor to the seller centre.
    EXPECT_EQ(evil.requestCount(), 0);
    EXPECT_EQ(evil.byteCount(), 0u);
    EXPECT_EQ(seller->counts().uploads, 0);
    EXPECT_EQ(href(*s), evil.origin() + "/");  // left where the seller took it
}

TEST_F(BrowserTest, TheScriptsCheckTheOriginThemselves) {
    auto s = loggedIn();
    ASSERT_NE(s, nullptr);
    HostilePage evil;
    ASSERT_TRUE(s->tab->navigate(evil.origin() + "/", 20s).ok());
    auto url = jpegURL(jpegBytes(13));
    // As if the tab moved between the check and the script.
    auto batch = evaluateAsync(*s, uploadBatchJS({url, url}, 2, seller->origin()), 20s);
    ASSERT_TRUE(batch.ok()) << batch.errorText();
    // The script ends normally and returns this marker in place of results, so the caller can tell
    // a moved tab from a failed evaluation.
    EXPECT_EQ(*batch, "off-origin");
    auto single = evaluateAsync(*s, uploadJS(url, seller->origin()), 20s);
    ASSERT_TRUE(single.ok()) << single.errorText();
    EXPECT_EQ(*single, "off-origin");
    EXPECT_EQ(evil.requestCount(), 0);

    // In the seller centre the same scripts upload.
    ASSERT_TRUE(s->tab->navigate(seller->origin() + "/", 20s).ok());
    // The origin is passed with a trailing slash this time and must still match the page's own,
    // which has none.
    auto home = evaluateAsync(*s, uploadBatchJS({url}, 1, seller->origin() + "/"), 20s);
    ASSERT_TRUE(home.ok()) << home.errorText();
    EXPECT_NE(home->get<std::string>().find("\"ok\":true"), std::string::npos) << *home;
    // One accepted upload in total, the one just made: the two runs on the other page sent nothing
    // here.
    EXPECT_EQ(seller->counts().accepted, 1);
}

TEST_F(BrowserTest, OnlyResourceIdsAndImageHostURLsAreTaken) {
    auto s = loggedIn();
    ASSERT_NE(s, nullptr);
    // A full address on the image host, as the server may return one in place of a bare id. It
    // must be taken unchanged.
    auto onHost = publicURL("tw-11134207-own");
    struct Case {
        std::string rid;
        std::string want;  // the URL; empty: the entry fails
    } cases[] = {
        {"tw-11134207-abc", publicURL("tw-11134207-abc")},
        {onHost, onHost},
        {"https://attacker.example/x.jpg", ""},
        {"http://" + onHost.substr(8), ""},
        {"../../file", ""},
        {"tw-1\"><img src=x>", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rid);
        // The server answers with status 200 and a well-formed body each time, so a refusal can
        // come only from the program's own check of the id.
        seller->setRawAnswer(200, json{{"data", {{"resource_id", c.rid}}}}.dump());
        auto r = uploadChunk(*s, seller->origin(), {jpegURL(jpegBytes(21))}, 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].URL, c.want);
        // Only the start is compared, because the refused value follows it. The single upload
        // below checks a complete message.
        if (c.want.empty()) EXPECT_EQ(r[0].Error.rfind("上传返回的图片地址不可信，未采用：", 0), 0u) << r[0].Error;
        else EXPECT_EQ(r[0].Error, "");
    }
    // The single-image upload uses a different script, so the same rule is checked there. Its
    // error quotes the refused address.
    seller->setRawAnswer(200, R"({"data":{"resource_id":"https://attacker.example/y.jpg"}})");
    auto single = UploadViaBrowser(app->browser, jpegURL(jpegBytes(22)));
    ASSERT_FALSE(single.ok()) << *single;
    EXPECT_EQ(single.errorText(), "上传返回的图片地址不可信，未采用：\"https://attacker.example/y.jpg\"");
}

}  // namespace
}  // namespace nimbra
