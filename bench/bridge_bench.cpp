// Bridge overhead, window host against serve host.
//
// Window host: a page inside the real WebKit view times its own calls
// (promise to promise, so JS, IPC, the worker thread and the GTK-thread reply
// are all inside). Serve host: a keep-alive HTTP client on loopback, both the
// plain POST /call form and the /submit + /poll form the page's shim uses.
// The operations do no work: Echo returns its argument; the 10 MB results
// are a string of 'A', a data URL of random bytes (what the app moves most:
// images, which gzip hardly shrinks) and a product list as the import
// answers it. Each large figure is the median time from the call to the
// parsed value, and the page's longest gap between animation frames while
// it ran (window host; the aim: under 50 ms). Needs a display for the
// window part (xvfb-run).
//
//   xvfb-run -a build/ci/bench_bridge_bench [calls]
//
// The serve host as a real page sees it (Chromium): bench/bridge_page.js,
// which runs this program as its host:
//
//   build/ci/bench_bridge_bench serve-page [FILE]
//
// The import as the seller waits for it, one host per process (for
// bench/xlsx_bench.py): OpenImageExcel of FILE from the dialog's answer until
// the page holds the parsed products, with the page's longest frame gap
// (window: the page in WebKit; serve: a loopback client that reads the whole
// answer, then the page in Chromium through bench/bridge_page.js when node
// and the page-test packages are there). Prints seconds, products and the
// host process's peak memory.
//
//   xvfb-run -a build/ci/bench_bridge_bench import FILE window|window-ready|serve
//
// window-ready: the answer made before the page asks (the bridge and the
// page alone).
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bridge/serve_host.h"
#include "bridge/gtk/window_host.h"
#include "common/strings.h"
#include "workbook/xlsx.h"
#include "workbook/xlsx_reader.h"

using namespace nimbra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBig = 10u << 20;
constexpr int kBigRuns = 7;

// kBig bytes of random data as a JPEG data URL.
std::string randomDataUrl() {
    std::string raw(kBig / 4 * 3, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string b64(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();  // the terminating NUL
    return "data:image/jpeg;base64," + b64;
}

// About kBig bytes of the import's answer, written by the import's own writer.
std::string productList() {
    xlsx::Rows rows{{"et_title_product_id", "et_title_product_name", "ps_item_cover_image"}};
    for (int i = 1; i <= 8; i++) rows[0].push_back("ps_item_image." + std::to_string(i));
    for (long i = 0; i < long(kBig / 1150); i++) {
        long id = 20000000000 + i;
        auto url = [&](int n) { return fmt::format("https://cf.shopee.tw/file/tw-11134207-7r98o-{}-{}", id, n); };
        xlsx::Row r{std::to_string(id), fmt::format("商品名稱 {} 夏季新款透氣運動鞋", i)};
        for (int n = 0; n <= 8; n++) r.push_back(url(n));
        rows.push_back(std::move(r));
    }
    auto sp = findProducts("S", xlsx::Sheet::fromRows(rows), true, "bench");
    std::string out;
    appendProductsJson(out, *sp);
    return out;
}

struct BigCase {
    const char* op;
    const char* label;
};
constexpr BigCase kBigCases[] = {{"Big", "10 MB 'A' string"},
                                 {"BigDataUrl", "10 MB random data URL"},
                                 {"BigList", "10 MB product list"}};

void bindOps(bridge::Registry& reg) {
    static const std::string dataUrl = randomDataUrl();
    static const std::string list = productList();
    reg.bind<std::string>("Echo", [](std::string s) { return s; });
    reg.bind<int>("Big", [](int n) { return std::string(static_cast<size_t>(n), 'A'); });
    reg.bind<>("BigDataUrl", [] { return dataUrl; });
    reg.bind<>("BigList", [] { return RawJson{list}; });
    // A small call that stays in flight, as a generation waiting on the relay.
    reg.bind<int>("Wait", [](int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 0, 10000)));
        return std::string("ok");
    });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The page's longest gap between animation frames while `work` runs.
const char* kFrameGapsJs = R"JS(
function withFrameGaps(work) {
  var max = 0, over = 0, last = performance.now(), running = true;
  function frame(t) {
    max = Math.max(max, t - last);
    if (t - last > 50) over++;
    last = t;
    if (running) requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
  var t0 = performance.now();
  return Promise.resolve().then(work).then(function (v) {
    var ms = performance.now() - t0;
    running = false;
    return { v: v, ms: ms, gap: Math.max(max, performance.now() - last), over: over };
  });
}
)JS";

const char* kBenchJs = R"JS('use strict';
window.addEventListener('DOMContentLoaded', async function () {
  var App = window.nimbra.App;
  var N = CALLS, BIG = BIGSIZE, RUNS = BIGRUNS;
  for (var i = 0; i < 200; i++) await App.Echo('warm');
  var t = performance.now();
  for (var i = 0; i < N; i++) await App.Echo('x');
  var seq = N / ((performance.now() - t) / 1000);
  t = performance.now();
  var all = [];
  for (var i = 0; i < N; i++) all.push(App.Echo('x'));
  await Promise.all(all);
  var par = N / ((performance.now() - t) / 1000);
  var big = {};
  for (var op of ['Big', 'BigDataUrl', 'BigList']) {
    big[op] = { ms: [], gap: [] };
    for (var r = 0; r < RUNS; r++) {
      var m = await withFrameGaps(function () { return op === 'Big' ? App.Big(BIG) : App[op](); });
      if (!m.v || !m.v.length || (op === 'Big' && m.v.length !== BIG)) throw 'short result';
      big[op].ms.push(m.ms);
      big[op].gap.push(m.gap);
    }
  }
  // 500 small calls in flight at once, each answering after 1 s.
  var inflight = await withFrameGaps(function () {
    var w = [];
    for (var i = 0; i < 500; i++) w.push(App.Wait(1000));
    return Promise.all(w);
  });
  await App.Report({ seq: seq, par: par, big: big, inflight: { ms: inflight.ms, gap: inflight.gap } });
});
)JS";

struct BigFigure {
    double ms = 0, maxGapMs = -1;  // -1: not measured
};
struct Figures {
    double seq = 0, par = 0;
    std::map<std::string, BigFigure> big;
    BigFigure inflight;  // 500 waiting calls
};

bool windowFigures(int calls, Figures& out) {
    bridge::Registry reg;
    bindOps(reg);
    json report;
    WindowContext ctx;
    reg.bind<json>("Report", [&](json r) {
        report = std::move(r);
        ctx.quit();
    });
    std::string js = std::string(kFrameGapsJs) + kBenchJs;
    js = replaceAll(js, "CALLS", std::to_string(calls));
    js = replaceAll(js, "BIGSIZE", std::to_string(kBig));
    js = replaceAll(js, "BIGRUNS", std::to_string(kBigRuns));
    bridge::WindowOptions opt;
    opt.title = "bridge bench";
    opt.nativeDialogs = false;
    opt.page = [&](std::string_view name) -> std::optional<bridge::PageFile> {
        if (name == "index.html")
            return bridge::PageFile{"<!DOCTYPE html><script src=\"bench.js\"></script>", "text/html; charset=utf-8"};
        if (name == "bench.js") return bridge::PageFile{js, "text/javascript; charset=utf-8"};
        return std::nullopt;
    };
    opt.onReady = [&](WindowContext c) { ctx = c; };
    auto st = bridge::runWindowHost(reg, opt);
    if (!st.ok()) {
        std::fprintf(stderr, "window host: %s\n", st.errorText().c_str());
        return false;
    }
    if (report.is_null()) return false;
    out.seq = report["seq"];
    out.par = report["par"];
    out.inflight = {report["inflight"]["ms"].get<double>(), report["inflight"]["gap"].get<double>()};
    for (auto& [op, m] : report["big"].items()) {
        auto gaps = m["gap"].get<std::vector<double>>();
        out.big[op] = {median(m["ms"].get<std::vector<double>>()), *std::max_element(gaps.begin(), gaps.end())};
    }
    return true;
}

Figures serveFigures(int calls, bool async) {
    bridge::Registry reg;
    bindOps(reg);
    bridge::ServeHost host(reg, "bench-token");
    int port = *host.bind(0);
    std::thread th([&] { host.run(); });
    httplib::Headers h{{"X-Bridge-Token", "bench-token"}, {"X-Bridge-Channel", "bench"}};
    httplib::Client cli("127.0.0.1", port);
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);  // as browsers do; without it Nagle adds ~40 ms a call
    cli.set_read_timeout(60);
    while (!cli.Get("/nimbra-bridge.js")) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // One call the way the chosen form makes it; returns the parsed result.
    auto call = [&](httplib::Client& c, const std::string& op, const std::string& body) {
        if (!async) return json::parse(c.Post("/call/" + op, h, body, "application/json")->body)["result"];
        auto id = json::parse(c.Post("/submit/" + op, h, body, "application/json")->body)["id"];
        while (true) {
            auto items = json::parse(c.Post("/poll", h, "[]", "application/json")->body);
            for (auto& i : items) {
                if (i["id"] != id) continue;
                if (!i.contains("large")) return i["result"];
                // As the page's shim does: the large result from its own address.
                return json::parse(c.Post("/reply/" + i["large"].get<std::string>(), h, "[]", "application/json")->body);
            }
        }
    };

    Figures f;
    for (int i = 0; i < 200; i++) call(cli, "Echo", R"(["warm"])");
    auto t = Clock::now();
    for (int i = 0; i < calls; i++) call(cli, "Echo", R"(["x"])");
    f.seq = calls / std::chrono::duration<double>(Clock::now() - t).count();

    if (!async) {  // six connections at once, like a browser page
        t = Clock::now();
        std::vector<std::thread> conns;
        for (int c = 0; c < 6; c++)
            conns.emplace_back([&] {
                httplib::Client cc("127.0.0.1", port);
                cc.set_keep_alive(true);
                cc.set_tcp_nodelay(true);
                for (int i = 0; i < calls / 6; i++) call(cc, "Echo", R"(["x"])");
            });
        for (auto& c : conns) c.join();
        f.par = (calls / 6 * 6) / std::chrono::duration<double>(Clock::now() - t).count();
    }

    for (auto& c : kBigCases) {
        std::vector<double> ms;
        std::string body = c.op == std::string("Big") ? "[" + std::to_string(kBig) + "]" : "[]";
        for (int r = 0; r < kBigRuns; r++) {
            t = Clock::now();
            auto v = call(cli, c.op, body);
            if (v.size() == 0) std::fprintf(stderr, "empty result\n");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        f.big[c.op] = {median(ms), -1};
    }
    host.stop();
    th.join();
    return f;
}

// ------------------------------------------------------------ import

double peakMiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

// A dialog that answers with the file at once.
void answerDialogWith(const std::string& file) {
    auto script = std::filesystem::temp_directory_path() / ("nimbra-bench-dialog-" + std::to_string(getpid()) + ".sh");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' '" << file << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("NIMBRA_DIALOG_COMMAND", script.c_str(), 1);
}

const char* kImportJs = R"JS('use strict';
window.addEventListener('DOMContentLoaded', async function () {
  var App = window.nimbra.App;
  await App.Ready();
  var m = await withFrameGaps(function () { return App.OpenImageExcel(); });
  await App.Report({ ms: m.ms, n: m.v.length, gap: m.gap, over: m.over });
});
)JS";

// The import's answer, made before the page asks: what is left is the
// bridge and the page.
std::string preparedAnswer(const std::string& file) {
    auto sp = readProducts(file, true);
    std::string out;
    if (sp.ok()) appendProductsJson(out, *sp);
    return out;
}

// ready: the answer is made before the page asks, so what is measured is
// the bridge and the page alone (the host's peak then holds a copy more).
int importWindow(Workbooks& books, const std::string& file, bool ready) {
    bridge::Registry reg;
    const std::string answer = ready ? preparedAnswer(file) : "";
    if (ready)
        reg.bind<>("OpenImageExcel", [&] { return RawJson{answer}; });
    else
        reg.bind<>("OpenImageExcel", [&] { return OpenImageExcel(books); });
    reg.bind<>("Ready", [] {});
    json report;
    WindowContext ctx;
    reg.bind<json>("Report", [&](json r) {
        report = std::move(r);
        ctx.quit();
    });
    bridge::WindowOptions opt;
    opt.title = "import bench";
    opt.nativeDialogs = false;
    opt.page = [&](std::string_view name) -> std::optional<bridge::PageFile> {
        if (name == "index.html")
            return bridge::PageFile{"<!DOCTYPE html><script src=\"bench.js\"></script>", "text/html; charset=utf-8"};
        if (name == "bench.js") return bridge::PageFile{std::string(kFrameGapsJs) + kImportJs, "text/javascript; charset=utf-8"};
        return std::nullopt;
    };
    opt.onReady = [&](WindowContext c) { ctx = c; };
    auto st = bridge::runWindowHost(reg, opt);
    if (!st.ok() || report.is_null()) {
        std::fprintf(stderr, "window host: %s\n", st.ok() ? "no report" : st.errorText().c_str());
        return 1;
    }
    std::printf("window page%s %.3f s  %d products  longest frame gap %.0f ms (%d over 50 ms)  host peak %.1f MiB\n",
                ready ? " (answer made beforehand)" : "", report["ms"].get<double>() / 1000, report["n"].get<int>(),
                report["gap"].get<double>(), report["over"].get<int>(), peakMiB());
    return 0;
}

// Reads one HTTP answer and throws the body away as it comes: the client
// holds nothing, so the process's peak is the host's.
bool postAndDrain(int port, const std::string& path, size_t& bodyBytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-Bridge-Token: bench-token\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                      "Connection: close\r\n\r\n[]";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
    std::vector<char> buf(1 << 20);
    std::string head;
    bodyBytes = 0;
    bool inBody = false;
    while (true) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        if (inBody) {
            bodyBytes += static_cast<size_t>(n);
            continue;
        }
        head.append(buf.data(), static_cast<size_t>(n));
        if (auto e = head.find("\r\n\r\n"); e != std::string::npos) {
            inBody = true;
            bodyBytes = head.size() - e - 4;
        }
    }
    close(fd);
    return inBody;
}

int importServe(Workbooks& books) {
    bridge::Registry reg;
    reg.bind<>("OpenImageExcel", [&] { return OpenImageExcel(books); });
    bridge::ServeHost host(reg, "bench-token");
    int port = *host.bind(0);
    std::thread th([&] { host.run(); });
    size_t bytes = 0;
    while (!postAndDrain(port, "/nimbra-bridge.js", bytes)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t = Clock::now();
    if (!postAndDrain(port, "/call/OpenImageExcel", bytes)) return 1;
    double s = std::chrono::duration<double>(Clock::now() - t).count();
    std::printf("serve loopback client %.3f s  %zu bytes  host peak %.1f MiB\n", s, bytes, peakMiB());
    // The page's own timing, in Chromium.
    auto script = std::filesystem::path(NIMBRA_SOURCE_DIR) / "bench" / "bridge_page.js";
    std::string cmd = "node '" + script.string() + "' --url 'http://127.0.0.1:" + std::to_string(port) +
                      "/?token=bench-token' --import";
    std::fflush(stdout);
    int rc = std::system(cmd.c_str());
    if (rc != 0) std::printf("serve page: not measured (bench/bridge_page.js needs node and tests/e2e's packages)\n");
    host.stop();
    th.join();
    return 0;
}

volatile std::sig_atomic_t gStop = 0;

// A serve host with the bench operations (and the import when FILE is
// given) for bench/bridge_page.js: prints the page's address, serves until
// SIGTERM or SIGINT.
int servePage(Workbooks& books, const char* file) {
    bridge::Registry reg;
    bindOps(reg);
    std::string answer;
    if (file) {
        reg.bind<>("OpenImageExcel", [&] { return OpenImageExcel(books); });
        answer = preparedAnswer(file);
        reg.bind<>("Answer", [&] { return RawJson{answer}; });
    }
    bridge::ServeHost host(reg, "bench-token");
    int port = *host.bind(0);
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });
    std::thread th([&] { host.run(); });
    std::printf("serving http://127.0.0.1:%d/?token=bench-token\n", port);
    std::fflush(stdout);
    while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host.stop();
    th.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (sodium_init() < 0) return 1;
    if (argc == 4 && std::string(argv[1]) == "import") {
        answerDialogWith(argv[2]);
        Workbooks books;
        std::string mode = argv[3];
        if (mode == "window" || mode == "window-ready") return importWindow(books, argv[2], mode == "window-ready");
        return importServe(books);
    }
    if (argc >= 2 && std::string(argv[1]) == "serve-page") {
        if (argc > 2) answerDialogWith(argv[2]);
        Workbooks books;
        return servePage(books, argc > 2 ? argv[2] : nullptr);
    }
    int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
    std::printf("%-34s %14s %14s\n", "host", "seq calls/s", "par calls/s");
    Figures w;
    const char* d = std::getenv("DISPLAY");
    bool haveWindow = d && *d && windowFigures(calls, w);
    if (haveWindow)
        std::printf("%-34s %14.0f %14.0f   500 calls in flight: %.0f ms, longest frame gap %.0f ms\n",
                    "window (WebKit message handler)", w.seq, w.par, w.inflight.ms, w.inflight.maxGapMs);
    else
        std::printf("%-34s %s\n", "window (WebKit message handler)", "skipped: no display (run under xvfb-run)");
    auto s = serveFigures(calls, false);
    std::printf("%-34s %14.0f %14.0f\n", "serve POST /call (HTTP client)", s.seq, s.par);
    auto a = serveFigures(calls, true);
    std::printf("%-34s %14.0f %14s\n", "serve /submit+/poll (HTTP client)", a.seq, "-");
    std::printf("\nmedian ms from call to parsed value (window: longest frame gap in brackets)\n");
    std::printf("%-24s %22s %16s %18s\n", "result", "window page", "serve /call", "serve /submit+poll");
    for (auto& c : kBigCases) {
        std::string win = haveWindow ? fmt::format("{:.1f} ({:.0f})", w.big[c.op].ms, w.big[c.op].maxGapMs) : "-";
        std::printf("%-24s %22s %16.1f %18.1f\n", c.label, win.c_str(), s.big[c.op].ms, a.big[c.op].ms);
    }
    std::printf("serve host in a real page: node bench/bridge_page.js\n");
    return 0;
}
