// The real window host (GTK + WebKitGTK) under the virtual display that
// scripts/test provides: a small page drives the bridge and reports back
// through an operation.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <condition_variable>
#include <cstdio>
#include <regex>
#include <thread>

#include "bridge/gtk/window_host.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "../support/testutil.h"

using namespace nimbra;

namespace {

// An unset variable and an empty one both count as no display, so the pointer is tested before its
// first character is read.
bool haveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, and inside a
// helper function it would end just the helper while the test went on. Use it as the first
// statement of a test, before any thread is started.
#define NEED_DISPLAY() \
    if (!haveDisplay()) GTEST_SKIP() << "DISPLAY is not set; scripts/test runs this under xvfb-run"

// 31457280 bytes. The Big handler returns exactly this many, and as its text is plain ASCII the
// length the page measures in characters is the same number.
constexpr size_t kBigSize = 30u << 20;
constexpr int kRows = 6000;  // about 330 KB of list

// The rows the page builds too: text of several bytes a character, escapes.
json rows() {
    json out = json::array();
    // The page's rows() must give the same text, character for character: line break, quote, 引,
    // one backslash, 号, quote. The page compares JSON.stringify output, so the order of the keys
    // counts too, with k before t. Change both sides together.
    for (int i = 0; i < kRows; i++) out.push_back({{"k", i}, {"t", "晴岚🌧 第" + std::to_string(i) + "行\n\"引\\号\""}});
    return out;
}

// Random bytes as text that hardly compresses: base64 lines broken by "\n"
// (escaped in JSON), with CJK characters and quotes mixed in.
std::string randomText(size_t n, bool escapes) {
    // Text is added in whole passes of 57 characters plus the optional tail, so the result can be
    // longer than n. Without escapes, n = 3145728 takes 55189 passes and gives 3145773 bytes.
    // Callers must therefore compare with the size of the result, not with n.
    std::string out;
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (out.size() < n) {
        unsigned char b[57];
        randombytes_buf(b, sizeof b);
        // Masking with 63 maps the 256 byte values evenly onto the 64 letters, four to one, so
        // each letter carries six random bits and a compressor finds little to remove.
        for (unsigned char c : b) out += b64[c & 63];
        if (escapes) out += b[0] & 1 ? "\n晴\"" : "岚\\";
    }
    return out;
}
// The loop in the page's script has the literal 300, which is not filled in from here, so the two
// must be changed together. If the page made fewer calls than this, the Wait handlers would never
// see enough arrivals and would fail after their timeout.
constexpr int kConcurrent = 300;

// PORT and FOREIGN are placeholders the test replaces. FOREIGN lands inside a double-quoted srcdoc
// attribute, so its script has to be escaped first. The external script comes before the inline
// one, and the inline one is there to prove that the policy blocks it.
const char* kTestHtml = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<script src="test.js"></script>
<script>window.inlineRan = true;</script>
</head><body>
<iframe sandbox="allow-scripts" srcdoc="<script>FOREIGN</script>"></iframe>
<iframe src="http://127.0.0.1:PORT/framed"></iframe>
</body></html>)";

// The top-level part runs while the head is parsed. It records whether the bridge is already there
// and registers the message listener before the frames exist, so the sandboxed frame's report
// can't be missed. settle() turns a rejection into a value, so one failing call does not reject
// the Promise.all and the report still goes out. A frame that stays silent is replaced by a
// timeout entry after 20 seconds, well before the test's watchdog fires.
const char* kTestJs = R"JS('use strict';
var early = typeof window.nimbra === 'object' && typeof window.nimbra.App.Echo === 'function';
var keys = early ? Object.keys(window.nimbra.App).sort() : [];
var foreign = new Promise(function (resolve) {
  window.addEventListener('message', function (ev) {
    if (ev.data && ev.data.foreign) resolve(ev.data.foreign);
  });
  setTimeout(function () { resolve({ timeout: true }); }, 20000);
});
function rows() {
  var out = [];
  for (var i = 0; i < ROWS; i++) out.push({ k: i, t: '晴岚🌧 第' + i + '行\n"引\\号"' });
  return out;
}
// A parked result under its real one-time address: refused without the run's
// token or with another, served once with it.
function parkedOnce() {
  var h = window.webkit.messageHandlers.nimbra, url;
  function get(headers) {
    return fetch(url, { headers: headers, cache: 'no-store' }).then(function (res) {
      return res.ok ? res.text().then(function (t) { return t.length; }) : res.status;
    }, function () { return 'refused'; });
  }
  var out = {};
  return h.postMessage(BRIDGE_TOKEN + ' BigRandom []').then(function (s) {
    out.kind = s.charAt(0);
    url = '/.bridge/reply/' + s.slice(1);
    return get({});
  }).then(function (r) { out.none = r; return get({ 'X-Bridge-Token': 'guess' }); })
    .then(function (r) { out.wrong = r; return get({ 'X-Bridge-Token': BRIDGE_TOKEN }); })
    .then(function (r) { out.right = r; return get({ 'X-Bridge-Token': BRIDGE_TOKEN }); })
    .then(function (r) { out.again = r; return out; });
}
function settle(p) {
  return p.then(function (v) { return { ok: v === undefined ? '<undefined>' : v }; },
                function (e) { return { err: e.message, kind: e.kind, type: Object.prototype.toString.call(e) }; });
}
window.addEventListener('DOMContentLoaded', function () {
  var App = window.nimbra.App;
  var many = [];
  for (var i = 0; i < 300; i++) many.push(App.Wait(i));
  Promise.all([
    settle(App.Echo('晴岚', 3)),
    settle(App.Echo()),
    settle(App.Fail()),
    settle(App.Big().then(function (s) { return { len: s.length, head: s.slice(0, 22), tail: s.slice(-3) }; })),
    // Two large results in flight at once, each fetched from its own address.
    settle(Promise.all([App.Big(), App.Big()]).then(function (r) { return r[0].length + r[1].length; })),
    // Without the run's token (and with an id never handed out) no result comes back.
    settle(fetch('/.bridge/reply/' + '0'.repeat(48), { headers: { 'X-Bridge-Token': 'guess' } })
      .then(function (res) { return res.status; }, function () { return 'refused'; })),
    settle(Promise.all(many).then(function (r) { return r.reduce(function (a, b) { return a + b; }, 0); })),
    foreign,
    // Large results of every shape, compressed or not: equal to what the
    // host sent, whatever the piece boundaries cut through.
    settle(App.BigList().then(function (v) {
      return { isArray: Array.isArray(v), length: v.length, same: JSON.stringify(v) === JSON.stringify(rows()) };
    })),
    settle(App.BigObject().then(function (v) { return JSON.stringify(v) === JSON.stringify({ n: 1, rows: rows() }); })),
    settle(App.BigNoise()),
    settle(App.BigRandom()),
    settle(parkedOnce())
  ]).then(function (r) {
    return App.Report({ early: early, keys: keys, inlineRan: !!window.inlineRan, origin: self.origin,
                        echo: r[0], echoDefault: r[1], fail: r[2], big: r[3], bigTwice: r[4], guessed: r[5],
                        many: r[6], foreign: r[7], list: r[8], object: r[9], noise: r[10], random: r[11],
                        parked: r[12] });
  });
});
)JS";

// Runs in a sandboxed frame: a different (opaque) origin that can still see
// the message handler, so it tries the bridge directly. Inline (a sandboxed
// frame may not load the app's local files), allowed by its hash.
const char* kForeignJs = R"JS('use strict';
var out = { hasBridge: typeof window.nimbra !== 'undefined', origin: self.origin };
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nimbra;
function done() { parent.postMessage({ foreign: out }, '*'); }
if (!h) { out.noHandler = true; done(); }
else {
  h.postMessage('guess Secret []').then(function (v) { out.guess = v; }, function (e) { out.guessErr = String(e); })
    .then(function () { return h.postMessage({ method: 'Secret' }); })
    .then(function (v) { out.object = v; }, function (e) { out.objectErr = String(e); })
    .then(done);
}
)JS";

// Works in one pass, so the ampersands it writes are not escaped again: "a && b" becomes "a
// &amp;&amp; b". The browser decodes the attribute once and gets the original script back, which
// matters because the policy's hash is taken over the unescaped text. Single quotes can stay,
// since the attribute is delimited by double quotes.
std::string htmlAttr(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Gives the form a policy's 'sha256-...' source needs: padded standard base64 of the raw digest.
// 32 bytes become 44 characters, and the buffer size from the macro includes the terminating zero
// that the conversion to std::string relies on.
std::string sha256Base64(std::string_view s) {
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    char b64[sodium_base64_ENCODED_LEN(sizeof h, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, h, sizeof h, sodium_base64_VARIANT_ORIGINAL);
    return b64;
}

}  // namespace

TEST(WindowHost, BridgeContractInRealWebView) {
    NEED_DISPLAY();
    test::TempHome home;

    // A loopback page the test page tries to frame; the host must refuse it.
    httplib::Server web;
    // Counted on the server's threads and read on the test's thread, hence atomic.
    std::atomic<int> framedHits{0};
    web.Get("/framed", [&](const httplib::Request&, httplib::Response& res) {
        framedHits++;
        res.set_content("<p>framed</p>", "text/html");
    });
    // Binding and listening are separate steps because the port must be known before the page text
    // is built with it.
    int webPort = web.bind_to_any_port("127.0.0.1");
    std::thread webThread([&] { web.listen_after_bind(); });

    // Guards arrived and report, which the handlers touch from other threads than the test's.
    // secretCalls is an atomic and needs no lock.
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> secretCalls{0};
    json report;
    WindowContext ctx;

    bridge::Registry reg;
    // The template arguments are the parameter types the call's JSON arguments are converted to.
    // The page also calls Echo with no arguments, which must fail as a missing parameter 1 and not
    // reach this lambda.
    reg.bind<std::string, int>("Echo", [](std::string s, int n) { return s + ":" + std::to_string(n); });
    reg.bind<>("Fail", [] { return Status(Error(ErrorKind::login, "请先登录")); });
    // 22 is the length of the prefix "data:image/png;base64,", so the whole string is exactly
    // kBigSize long.
    reg.bind<>("Big", [] { return "data:image/png;base64," + std::string(kBigSize - 22, 'A'); });
    // Answers only once every call is in flight: proves each call has a thread of its own.
    reg.bind<int>("Wait", [&](int i) -> Result<int> {
        // wait_for gives up the lock while it waits, which lets the other calls in to raise the
        // counter. With a pool of, say, 8 threads, arrived would stop at 8 and those calls would
        // return the error after 30 seconds.
        std::unique_lock lk(mu);
        arrived++;
        cv.notify_all();
        if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return arrived >= kConcurrent; }))
            return err("only {} calls arrived", arrived);
        return i;
    });
    reg.bind<>("Secret", [&] { secretCalls++; });
    // Built by hand as text with line breaks between the rows, then sent as RawJson. The opening
    // "[\n" is two bytes long, so the size test in the loop is false for the first row alone, and
    // that row gets no comma in front.
    std::string list = "[\n";
    for (auto& r : rows()) list += (list.size() > 2 ? ",\n" : "") + r.dump();
    list += "\n]";
    reg.bind<>("BigList", [&] { return RawJson{list}; });
    reg.bind<>("BigObject", [] { return json{{"rows", rows()}, {"n", 1}}; });
    // Kept in variables because the random text can't be made again: the handlers send these
    // strings and the checks at the end compare against the same ones.
    const std::string noise = randomText(600000, true), random = "data:image/jpeg;base64," + randomText(3u << 20, false);
    reg.bind<>("BigNoise", [&] { return noise; });
    reg.bind<>("BigRandom", [&] { return random; });
    reg.bind<json>("Report", [&](json r) {
        {
            // The inner scope releases the lock before quit() is called, so nothing set off by
            // quitting has to wait for this handler.
            std::lock_guard lk(mu);
            report = std::move(r);
        }
        ctx.quit();
    });

    // Each placeholder is replaced in the fixed text before random or foreign content goes in:
    // PORT before FOREIGN, ROWS before the token. That way inserted text is not searched for the
    // earlier placeholders.
    auto html = replaceAll(kTestHtml, "PORT", std::to_string(webPort));
    std::string testJs = replaceAll(kTestJs, "ROWS", std::to_string(kRows));
    const std::string token = bridge::newBridgeToken();
    // dump() adds the quotes and any escapes, so the placeholder turns into a complete JavaScript
    // string literal. The script must therefore use it without quotes of its own.
    testJs = replaceAll(testJs, "BRIDGE_TOKEN", json(token).dump());
    html = replaceAll(html, "FOREIGN", htmlAttr(kForeignJs));
    bridge::WindowOptions opt;
    // The app's policy, plus the foreign frame's script by hash and loopback
    // frames, so that the host's own checks are what stops them.
    opt.csp = "default-src 'self'; script-src 'self' 'sha256-" + sha256Base64(kForeignJs) +
              "'; frame-src 'self' http://127.0.0.1:*; img-src * data:; style-src 'self' 'unsafe-inline'";
    opt.title = "bridge test";
    opt.dataDir = home.local() / "webview";
    opt.startPage = "test.html";
    opt.token = token;
    // Answers two names and gives nullopt for others. html and testJs are captured by reference,
    // so they must stay unchanged and alive until runWindowHost returns.
    opt.page = [&](std::string_view name) -> std::optional<bridge::PageFile> {
        if (name == "test.html") return bridge::PageFile{html, "text/html; charset=utf-8"};
        if (name == "test.js") return bridge::PageFile{testJs, "text/javascript; charset=utf-8"};
        return std::nullopt;
    };
    std::thread watchdog;
    std::atomic<bool> finished{false};
    opt.onReady = [&](WindowContext c) {
        ctx = c;
        // c is a parameter of onReady and is gone when that returns, so the thread takes its own
        // copy. The loop allows 1200 × 100 ms, or 120 seconds, and looks at finished on each turn,
        // so after a normal run the join waits about a tenth of a second at most.
        watchdog = std::thread([&, c] {
            for (int i = 0; i < 1200 && !finished; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c.quit();  // from a foreign thread, like the updater
        });
    };

    // Blocks this thread until something calls quit(): the Report handler on success, the watchdog
    // otherwise.
    auto st = bridge::runWindowHost(reg, opt);
    finished = true;
    watchdog.join();
    web.stop();
    webThread.join();
    // Asserted after the joins on purpose. A failed ASSERT returns from the test at once, and
    // destroying a thread that is still joinable ends the whole process.
    ASSERT_TRUE(st.ok()) << st.errorText();

    std::lock_guard lk(mu);
    // report starts as JSON null and is set by the Report handler alone, so null means the
    // watchdog ended the run.
    ASSERT_FALSE(report.is_null()) << "the page never reported";
    // Cut to 2000 bytes because the report carries the noise and random texts, several megabytes
    // in all.
    SCOPED_TRACE(report.dump().substr(0, 2000));
    EXPECT_TRUE(report["early"].get<bool>()) << "bridge missing when the page's first script ran";
    // The page sorts its keys before reporting them, so this also expects names() to be in sorted
    // order.
    EXPECT_EQ(report["keys"], json(reg.names()));
    EXPECT_EQ(report["origin"], bridge::kPageOrigin);
    EXPECT_FALSE(report["inlineRan"].get<bool>()) << "inline script ran: the policy header was not applied";

    EXPECT_EQ(report["echo"], json::parse(R"({"ok":"晴岚:3"})"));
    // A failed call rejects with an Error: the backend's text and its kind.
    EXPECT_EQ(report["echoDefault"], json::parse(R"({"err":"参数 1 缺失","kind":"invalid","type":"[object Error]"})"));
    EXPECT_EQ(report["fail"], json::parse(R"({"err":"请先登录","kind":"login","type":"[object Error]"})"));
    EXPECT_EQ(report["big"]["ok"]["len"], kBigSize);
    EXPECT_EQ(report["big"]["ok"]["head"], "data:image/png;base64,");
    EXPECT_EQ(report["big"]["ok"]["tail"], "AAA");
    EXPECT_EQ(report["bigTwice"], json({{"ok", 2 * kBigSize}}));
    // "refused" stands for a rejected fetch. Had there been a response with an error status, the
    // page would have reported the number instead.
    EXPECT_EQ(report["guessed"], json({{"ok", "refused"}}));
    // The sum of 0 to 299, or 44850: a lost or swapped-in duplicate answer would normally change
    // it.
    EXPECT_EQ(report["many"], json({{"ok", kConcurrent * (kConcurrent - 1) / 2}}));
    // Checks the test's own data, not the host: the list must stay above 262144 bytes, so lowering
    // kRows too far fails here.
    EXPECT_GT(list.size(), 256u * 1024);
    EXPECT_EQ(report["list"], json::parse(R"({"ok":{"isArray":true,"length":)" + std::to_string(kRows) + R"(,"same":true}})"));
    EXPECT_EQ(report["object"], json({{"ok", true}}));
    EXPECT_EQ(report["noise"]["ok"], noise) << "text with escapes, sent plain";
    EXPECT_EQ(report["random"]["ok"], random) << "a data URL, sent plain";
    // The first character of the raw reply, "f", marks a result to be fetched. The served body is
    // the JSON form of the string, so its length is the text plus two quotes, with nothing in it
    // to escape: 23 prefix characters + 3145773 + 2 = 3145798. "again" repeats the request with
    // the right token, to show the address works once.
    EXPECT_EQ(report["parked"], json({{"ok", {{"kind", "f"}, {"none", "refused"}, {"wrong", "refused"},
                                               {"right", random.size() + 2}, {"again", "refused"}}}}))
        << "a parked result without the token, or twice";

    // Unlike the other entries this one does not go through settle(), so its fields sit directly
    // in the object with no "ok" around them.
    auto& f = report["foreign"];
    EXPECT_FALSE(f.contains("timeout")) << "the sandboxed frame never reported";
    // An opaque origin is reported as the string "null", not as a JSON null.
    EXPECT_EQ(f["origin"], "null");
    EXPECT_FALSE(f["hasBridge"].get<bool>());
    // The refusal arrives as a resolved message starting with "e", followed by the error as JSON.
    // The empty default makes a missing field fail the comparison instead of throwing.
    EXPECT_EQ(f.value("guess", ""), R"(e{"message":"拒绝调用：消息不是来自本程序的页面","kind":"internal"})");
    EXPECT_EQ(f.value("object", ""), R"(e{"message":"拒绝调用：消息不是来自本程序的页面","kind":"internal"})");
    // The error text alone would not prove that the handler was never run, so its calls are
    // counted as well.
    EXPECT_EQ(secretCalls.load(), 0);
    EXPECT_EQ(framedHits.load(), 0) << "a frame loaded a page outside the app";

    // Web-view data went where it was asked to, private to the user.
    auto dir = home.local() / "webview";
    ASSERT_TRUE(fs::is_directory(dir));
    // The mask drops the set-id and sticky bits, leaving the nine permission bits to compare with
    // 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The page built into the program, under its own policy: its module scripts
// load from the custom scheme (in CORS mode) and boot, which asks for the
// saved settings and then for the session.
TEST(WindowHost, BuiltInPageBootsFromItsModules) {
    NEED_DISPLAY();
    test::TempHome home;

    std::mutex mu;
    std::vector<std::string> calls;
    WindowContext ctx;
    bridge::Registry reg;
    reg.bind<>("LoadConfig", [&] {
        std::lock_guard lk(mu);
        calls.push_back("LoadConfig");
        // An empty object stands for no saved settings, and the page is expected to go on to
        // Session from there.
        return json::object();
    });
    reg.bind<>("Session", [&]() -> Result<json> {
        {
            std::lock_guard lk(mu);
            calls.push_back("Session");
        }
        // Session is the last call the test waits for, so it ends the run. The lock is already
        // released here.
        ctx.quit();
        return err("未登录");
    });

    // page, csp and token are left at their defaults, which is what makes the host show the
    // built-in page.
    bridge::WindowOptions opt;
    opt.title = "page test";
    opt.dataDir = home.local() / "webview";
    std::thread watchdog;
    std::atomic<bool> finished{false};
    opt.onReady = [&](WindowContext c) {
        ctx = c;
        watchdog = std::thread([&, c] {
            // 300 × 100 ms: a page that never boots ends the run after 30 seconds, and the check
            // on calls then fails instead of the test hanging.
            for (int i = 0; i < 300 && !finished; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c.quit();
        });
    };
    auto st = bridge::runWindowHost(reg, opt);
    finished = true;
    watchdog.join();
    ASSERT_TRUE(st.ok()) << st.errorText();

    std::lock_guard lk(mu);
    // Compares the whole list, so a wrong order, a missing call or a repeated one fails too.
    EXPECT_EQ(calls, (std::vector<std::string>{"LoadConfig", "Session"})) << "the page's modules did not run";
}

namespace {

// On the GTK thread: the first open dialog of the given type, or null.
template <class Pred>
GtkWidget* findToplevel(Pred pred) {
    // The caller owns the list but not the windows in it, so just the list is freed and the
    // returned widget is borrowed: use it at once, on this thread. Hidden windows are listed as
    // well, hence the visibility test. The loop runs on after a match, so of several that fit, the
    // last listed is returned.
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && pred(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

// What the timer callback read from the dialogs. It is written on the window thread and checked
// after the host has returned, so it needs no lock.
struct Seen {
    std::string title, folder, name;
    std::vector<std::string> filters;
    std::string msgTitle, msgText;
};

}  // namespace

TEST(WindowHost, NativeDialogsRunOnTheWindowThreadForWorkers) {
    NEED_DISPLAY();
    test::TempHome home;
    auto start = home.root() / "start";
    fs::create_directories(start);
    // The external command would take precedence; this test is about GTK.
    ::unsetenv("NIMBRA_DIALOG_COMMAND");

    bridge::Registry reg;
    Seen seen;
    // Starts as a text that no dialog would return, and the two flags start false, so a worker
    // that never got its answers can't pass the checks.
    Result<std::string> picked = std::string("unset");
    bool yes = false, info = false;
    // Where the simulated user is: 0 waits for the file chooser, 1 accepts it, 2 answers the
    // question, 3 dismisses the notice.
    int step = 0;
    std::thread worker;

    bridge::WindowOptions opt;
    opt.title = "dialog test";
    opt.page = [](std::string_view) -> std::optional<bridge::PageFile> {
        return bridge::PageFile{"<!DOCTYPE html><p>dialogs</p>", "text/html"};
    };
    std::atomic<bool> finished{false};
    std::thread watchdog;
    opt.onReady = [&](WindowContext ctx) {
        watchdog = std::thread([&, ctx] {
            for (int i = 0; i < 600 && !finished; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ctx.quit();
        });
        // These calls block until the dialog is answered, so they run on a thread of their own
        // while the window thread keeps serving the dialogs. They come one after the other, and
        // the steps of the timer callback depend on that order.
        worker = std::thread([&, ctx] {
            platform::DialogRequest req;
            req.kind = platform::DialogKind::Save;
            req.title = "导出修改后的 xlsx";
            req.startDir = start.string();
            req.defaultName = "商品.xlsx";
            req.filters = {{"Excel 文件 (*.xlsx)", "*.xlsx"}, {"所有文件 (*.*)", "*.*"}};
            picked = platform::runDialog(req);
            yes = platform::messageBox(platform::MessageKind::Question, "更新", "现在安装新版本吗？");
            info = platform::messageBox(platform::MessageKind::Info, "提示", "已在运行");
            ctx.quit();
        });
        // Plays the user: answers each dialog as it appears.
        g_timeout_add(50, [](gpointer p) -> gboolean {
            // GLib takes a plain function pointer, so the lambda can't capture anything, and its
            // state arrives as a pair of pointers through the user data.
            auto& [s, stp] = *static_cast<std::pair<Seen*, int*>*>(p);
            if (*stp == 0) {
                auto* d = findToplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
                if (!d) return G_SOURCE_CONTINUE;
                auto* fc = GTK_FILE_CHOOSER(d);
                s->title = gtk_window_get_title(GTK_WINDOW(d));
                // The name comes back as an allocated copy, so it is freed here. It has to be read
                // before the new name is set below, or the default name could not be checked.
                char* name = gtk_file_chooser_get_current_name(fc);
                s->name = name ? name : "";
                g_free(name);
                GSList* fl = gtk_file_chooser_list_filters(fc);
                for (GSList* l = fl; l; l = l->next) s->filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
                // Frees the list alone; the filters in it still belong to the chooser.
                g_slist_free(fl);
                gtk_file_chooser_set_current_name(fc, "out.xlsx");
                *stp = 1;
                return G_SOURCE_CONTINUE;
            }
            if (*stp == 1) {  // next tick: click the dialog's accept button like a user
                auto* d = findToplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
                // While the chooser is still visible this step repeats on each tick. Once it has
                // gone, the step moves to 2 and the same tick goes on to look for the message box.
                if (d) {
                    // The chooser sets its folder once it has loaded it.
                    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
                    s->folder = folder ? folder : "";
                    g_free(folder);
                    // An empty folder means it is not loaded yet. Accepting now would leave the
                    // start folder unchecked, so the next tick tries again.
                    if (s->folder.empty()) return G_SOURCE_CONTINUE;
                    auto* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
                    if (b) gtk_button_clicked(GTK_BUTTON(b));
                    return G_SOURCE_CONTINUE;
                }
                *stp = 2;
            }
            // Both message boxes are of the same widget type, so the step number, not the widget,
            // tells the question from the notice.
            auto* m = findToplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); });
            if (!m) return G_SOURCE_CONTINUE;
            if (*stp == 2) {
                s->msgTitle = gtk_window_get_title(GTK_WINDOW(m));
                gchar* text = nullptr;
                // Reading a string property gives a copy that the caller must free.
                g_object_get(m, "text", &text, nullptr);
                s->msgText = text ? text : "";
                g_free(text);
                gtk_dialog_response(GTK_DIALOG(m), GTK_RESPONSE_YES);
                *stp = 3;
                return G_SOURCE_CONTINUE;
            }
            gtk_dialog_response(GTK_DIALOG(m), GTK_RESPONSE_OK);
            // The notice is the last dialog, so the timer removes itself.
            return G_SOURCE_REMOVE;
        }, new std::pair<Seen*, int*>(&seen, &step));
    };

    auto st = bridge::runWindowHost(reg, opt);
    finished = true;
    // Both threads are started in onReady. If the host failed before that, they don't exist, and
    // joining an empty thread would throw.
    if (watchdog.joinable()) watchdog.join();
    if (worker.joinable()) worker.join();
    ASSERT_TRUE(st.ok()) << st.errorText();

    EXPECT_EQ(seen.title, "导出修改后的 xlsx");
    EXPECT_EQ(seen.folder, start.string());
    EXPECT_EQ(seen.name, "商品.xlsx");
    EXPECT_EQ(seen.filters, (std::vector<std::string>{"Excel 文件 (*.xlsx)", "所有文件 (*.*)"}));
    ASSERT_TRUE(picked.ok()) << picked.errorText();
    // The start folder joined with the name typed in step 0, which shows that the user's entry
    // wins over the default name.
    EXPECT_EQ(*picked, (start / "out.xlsx").string());
    EXPECT_EQ(seen.msgTitle, "更新");
    EXPECT_EQ(seen.msgText, "现在安装新版本吗？");
    EXPECT_TRUE(yes);
    EXPECT_TRUE(info);

    // Once the window is gone the providers are too: the no-window fallback answers No.
    EXPECT_FALSE(platform::messageBox(platform::MessageKind::Question, "t", "after close"));
}

TEST(WindowHost, NoDisplayFailsWithTimeStampAndServeHint) {
    test::TempHome home;
    // Run from the fixed location, or the program would only move itself there.
    auto fixed = home.roaming() / "nimbra-simplified" / "app" / "晴岚换图助手.exe";
    // copy_file does not create missing folders, so they are made first.
    fs::create_directories(fixed.parent_path());
    fs::copy_file(NIMBRA_BINARY_DIR "/nimbra", fixed);
    // Both variables are removed because GTK can use either X11 or Wayland. The order of the
    // redirections matters: stderr is sent to the pipe first and stdout is dropped after that. The
    // other way round, both would go to /dev/null and out would stay empty.
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY '" + fixed.string() + "' 2>&1 >/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    // The exit code means something only after a normal exit, so a program killed by a signal has
    // to fail here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << out;
    EXPECT_NE(out.find("--serve"), std::string::npos) << out;
    EXPECT_NE(out.find("DISPLAY"), std::string::npos) << out;
}
