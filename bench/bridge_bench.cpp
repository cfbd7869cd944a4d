// Bridge overhead, window host against serve host.
//
// Window host: a page inside the real WebKit view times its own calls
// (promise to promise, so JS, IPC, the worker thread and the GTK-thread reply
// are all inside). Serve host: a keep-alive HTTP client on loopback, both the
// plain POST /call form and the /submit + /poll form the page's shim uses.
// The operations do no work: Echo returns its argument, Big returns a string
// of the asked size. Needs a display for the window part (xvfb-run).
//
//   xvfb-run -a build/ci/bench_bridge_bench [calls]
//
// The import as the seller waits for it, one host per process (for
// bench/xlsx_bench.py): OpenImageExcel of FILE from the dialog's answer until
// the page holds the products (window: the page's own timing, JSON.parse
// included; serve: a loopback client that reads the whole answer). Prints
// seconds, products and the host process's peak memory.
//
//   xvfb-run -a build/ci/bench_bridge_bench import FILE window|serve
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/serve_host.h"
#include "bridge/window_host.h"
#include "common/strings.h"
#include "xlsx.h"

using namespace nimbra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBig = 10u << 20;
constexpr int kBigRuns = 7;

void bindOps(bridge::Registry& reg) {
    reg.bind<std::string>("Echo", [](std::string s) { return s; });
    reg.bind<int>("Big", [](int n) { return std::string(static_cast<size_t>(n), 'A'); });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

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
  var big = [];
  for (var r = 0; r < RUNS; r++) {
    t = performance.now();
    var s = await App.Big(BIG);
    if (s.length !== BIG) throw 'short result';
    big.push(performance.now() - t);
  }
  await App.Report({ seq: seq, par: par, big: big });
});
)JS";

struct Figures {
    double seq = 0, par = 0, bigMs = 0;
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
    std::string js = kBenchJs;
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
    out.bigMs = median(report["big"].get<std::vector<double>>());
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
            for (auto& i : items)
                if (i["id"] == id) return i["result"];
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

    std::vector<double> big;
    for (int r = 0; r < kBigRuns; r++) {
        t = Clock::now();
        auto s = call(cli, "Big", "[" + std::to_string(kBig) + "]");
        if (s.get_ref<const std::string&>().size() != kBig) std::fprintf(stderr, "short result\n");
        big.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    f.bigMs = median(big);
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
  var t = performance.now();
  var ps = await App.OpenImageExcel();
  var ms = performance.now() - t;
  await App.Report({ ms: ms, n: ps.length });
});
)JS";

int importWindow(Workbooks& books) {
    bridge::Registry reg;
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
        if (name == "bench.js") return bridge::PageFile{kImportJs, "text/javascript; charset=utf-8"};
        return std::nullopt;
    };
    opt.onReady = [&](WindowContext c) { ctx = c; };
    auto st = bridge::runWindowHost(reg, opt);
    if (!st.ok() || report.is_null()) {
        std::fprintf(stderr, "window host: %s\n", st.ok() ? "no report" : st.errorText().c_str());
        return 1;
    }
    std::printf("window %.3f s  %d products  host peak %.1f MiB\n", report["ms"].get<double>() / 1000, report["n"].get<int>(),
                peakMiB());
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
    std::printf("serve %.3f s  %zu bytes  host peak %.1f MiB\n", s, bytes, peakMiB());
    host.stop();
    th.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "import") {
        answerDialogWith(argv[2]);
        Workbooks books;
        return std::string(argv[3]) == "window" ? importWindow(books) : importServe(books);
    }
    int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%-34s %14s %14s %16s\n", "host", "seq calls/s", "par calls/s", "10 MB result ms");
    Figures w;
    const char* d = std::getenv("DISPLAY");
    if (d && *d && windowFigures(calls, w))
        std::printf("%-34s %14.0f %14.0f %16.1f\n", "window (WebKit message handler)", w.seq, w.par, w.bigMs);
    else
        std::printf("%-34s %s\n", "window (WebKit message handler)", "skipped: no display (run under xvfb-run)");
    auto s = serveFigures(calls, false);
    std::printf("%-34s %14.0f %14.0f %16.1f\n", "serve POST /call (HTTP client)", s.seq, s.par, s.bigMs);
    auto a = serveFigures(calls, true);
    std::printf("%-34s %14.0f %14s %16.1f\n", "serve /submit+/poll (page shim)", a.seq, "-", a.bigMs);
    return 0;
}
