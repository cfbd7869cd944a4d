// Whole-process comparison: N concurrent AI-client POSTs with 1 MB bodies
// against a local server, versus the same load from
// `curl --parallel --parallel-max N` in one run. Each side runs in its own
// child process; wall time and peak RSS (wait4) are reported.
//
//   bench_proxy_bench [requests=500] [rounds=3] [ours|curl]
// curl caps --parallel-max at 300, so its run keeps at most 300 in flight.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "net/http_client.h"

using namespace nimbra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBody = 1u << 20;

// Status line of the current process, in KiB.
long statusKB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// A thread-per-connection HTTP/1.1 sink with a deep accept queue: reads
// each request body whole and answers with its size.
void serveConnection(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
        size_t headEnd;
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<size_t>(n));
        }
        size_t length = 0;
        std::string head = buf.substr(0, headEnd);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
            length = std::strtoull(head.c_str() + p + 17, nullptr, 10);
        size_t have = buf.size() - headEnd - 4;
        while (have < length) {
            ssize_t n = recv(c, tmp, std::min(sizeof tmp, length - have), 0);
            if (n <= 0) return;
            have += static_cast<size_t>(n);
        }
        buf.erase(0, headEnd + 4 + length);
        std::string body = "{\"received\":" + std::to_string(length) + "}";
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        if (send(c, resp.data(), resp.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(resp.size())) return;
    }
}

pid_t startServer(int* port) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) std::exit(1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            int c = accept(lfd, nullptr, nullptr);
            if (c < 0) continue;
            std::thread([c] {
                pthread_setname_np(pthread_self(), "sink");
                serveConnection(c);
                close(c);
            }).detach();
        }
    }
    close(lfd);
    return pid;
}

struct Figures {
    double wallMs = 0;
    long peakKB = 0;
    long baseKB = 0;  // RSS before the load (ours only)
    double cpuMs = 0;  // user + system time of the client process
    int failures = 0;
};

double cpuOf(const rusage& ru) {
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Our side, in a child: the report travels back through a pipe.
Figures runOurs(const std::string& url, int n) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        char tmpl[] = "/tmp/nimbra-bench-XXXXXX";
        fs::path home = mkdtemp(tmpl);
        for (const char* v : {"AppData", "LocalAppData", "USERPROFILE", "HOME"}) setenv(v, home.c_str(), 1);
        Figures f;
        {
            App app("default");
            auto cfg = app.settings.snapshot();
            cfg.Proxy = "http://127.0.0.1:1";  // a proxy route exists but is never needed
            (void)app.settings.replace(cfg);
            auto body = std::make_shared<const std::string>(kBody, 'x');
            f.baseKB = statusKB("VmRSS:");
            std::atomic<int> failures{0};
            std::atomic<int> ready{0};
            std::promise<void> start;
            std::shared_future<void> go = start.get_future().share();
            std::vector<std::thread> ts;
            ts.reserve(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                ts.emplace_back([&] {
                    pthread_setname_np(pthread_self(), "load");
                    ++ready;
                    go.wait();
                    // One client per request, as each generation builds its own.
                    auto c = app.proxies.genClient(std::chrono::seconds(600));
                    http::Request rq;
                    rq.method = "POST";
                    rq.url = url;
                    rq.headers = {{"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer k"}};
                    rq.body = {body};
                    auto r = c.send(rq, 1u << 20);
                    if (!r.ok() || r->status != 200) {
                        if (failures.fetch_add(1) < 3)
                            std::fprintf(stderr, "failure: %s\n", r.ok() ? std::to_string(r->status).c_str() : r.errorText().c_str());
                    }
                });
            }
            while (ready.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto t0 = Clock::now();
            start.set_value();
            for (auto& t : ts) t.join();
            f.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            f.failures = failures.load();
        }
        std::error_code ec;
        fs::remove_all(home, ec);
        if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    if (read(fds[0], &f, sizeof f) != sizeof f) std::exit(1);
    close(fds[0]);
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    f.peakKB = ru.ru_maxrss;
    f.cpuMs = cpuOf(ru);
    return f;
}

Figures runCurl(const std::string& url, int n, const fs::path& bodyFile) {
    std::vector<std::string> args = {"curl", "--parallel", "--parallel-max", std::to_string(n), "--parallel-immediate",
                                     "-s", "-S", "--http1.1", "-H", "Expect:", "-H", "Content-Type: application/octet-stream",
                                     "--data-binary", "@" + bodyFile.string()};
    for (int i = 0; i < n; ++i) args.push_back(url);
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("curl", argv.data());
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    Figures f;
    f.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    f.peakKB = ru.ru_maxrss;
    f.cpuMs = cpuOf(ru);
    f.failures = WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 500;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    int port = 0;
    pid_t server = startServer(&port);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/images/edits";
    fs::path bodyFile = fs::temp_directory_path() / ("nimbra-bench-body-" + std::to_string(getpid()));
    {
        std::ofstream(bodyFile, std::ios::binary) << std::string(kBody, 'x');
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("%d concurrent POSTs of %zu bytes to %s\n", n, kBody, url.c_str());
    std::printf("%-6s %-5s %10s %10s %12s %12s %10s\n", "round", "side", "wall ms", "cpu ms", "peak RSS MB", "base RSS MB",
                "failures");
    const char* only = argc > 3 ? argv[3] : "";
    for (int r = 0; r < rounds; ++r) {
        Figures c;
        if (std::strcmp(only, "ours") != 0) c = runCurl(url, n, bodyFile);
        std::printf("%-6d %-5s %10.0f %10.0f %12.1f %12s %10d\n", r, "curl", c.wallMs, c.cpuMs, c.peakKB / 1024.0, "-",
                    c.failures);
        if (std::strcmp(only, "curl") == 0) continue;
        Figures o = runOurs(url, n);
        std::printf("%-6d %-5s %10.0f %10.0f %12.1f %12.1f %10d   (%.2f MB per request beyond the base)\n", r, "ours",
                    o.wallMs, o.cpuMs, o.peakKB / 1024.0, o.baseKB / 1024.0, o.failures,
                    (o.peakKB - o.baseKB) / 1024.0 / n);
        std::fflush(stdout);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fs::remove(bodyFile);
    return 0;
}
