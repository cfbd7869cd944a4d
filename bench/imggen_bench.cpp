// 500 concurrent GenerateImage calls through the bridge registry against the
// fake relay: 3 references of 500 KB each, a 1.5 MB result, the relay holding
// every request for a fixed delay. The fakes run in a child process so the
// measured peak memory is the program's alone.
//
// Reported counters: wall time, slowest call, peak resident memory above the
// idle baseline, and what was really in flight (references + results).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/operations.h"
#include "bridge/registry.h"
#include "fake_cloud.h"
#include "fake_imagehost.h"
#include "fake_relay.h"
#include "../tests/support/testutil.h"

using namespace nimbra;

namespace {

// NIMBRA_BENCH_CALLS overrides the number of calls for quick runs.
const int kCalls = std::getenv("NIMBRA_BENCH_CALLS") ? std::atoi(std::getenv("NIMBRA_BENCH_CALLS")) : 500;
constexpr size_t kRefBytes = 500 * 1000;
constexpr size_t kResultBytes = 1500 * 1000;
constexpr int kRelayDelayMs = 2000;

std::string randomImage(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    std::memcpy(s.data(), "\x89PNG\r\n\x1a\n", 8);
    return s;
}

long statusKB(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

struct Stack {
    std::string cloudURL, imagesOrigin;
    pid_t pid = 0;
    int keepAlive = -1;  // the child runs until this pipe closes
};

// Starts the fakes in a child process; must run before any thread exists.
Stack startStack() {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(hold[1]);
        fakes::FakeImageHost host;
        for (int i = 0; i < 3; ++i) host.put("/ref" + std::to_string(i) + ".png", randomImage(kRefBytes, i), "image/png");
        fakes::FakeRelay relay(&host);
        relay.keepFileBytes(false);
        relay.setResultBytes(randomImage(kResultBytes, 99));
        relay.setDefault(fakes::RelayAnswer::b64(kRelayDelayMs));
        fakes::FakeCloud cloud;
        cloud.start();
        cloud.addAccount("bench", "pw", 1e9);
        cloud.setRelays({{"bench", relay.baseURL(), "sk-bench"}});
        std::string line = cloud.url() + " " + host.origin() + "\n";
        if (write(ready[1], line.data(), line.size()) < 0) _exit(1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    std::string line;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    close(ready[0]);
    Stack s;
    auto sp = line.find(' ');
    s.cloudURL = line.substr(0, sp);
    s.imagesOrigin = line.substr(sp + 1);
    s.pid = pid;
    s.keepAlive = hold[1];
    return s;
}

Stack* gStack = nullptr;

void BM_GenerateImage500(benchmark::State& state) {
    test::TempHome home;
    setenv("NIMBRA_CLOUD_URL", gStack->cloudURL.c_str(), 1);
    App app("");
    bridge::Registry reg;
    bindOperations(reg, app);
    auto login = reg.call("Login", json::array({"bench", "pw"}));
    if (!login.ok()) {
        state.SkipWithError(login.errorText().c_str());
        return;
    }
    json refs = json::array();
    for (int i = 0; i < 3; ++i) refs.push_back(gStack->imagesOrigin + "/ref" + std::to_string(i) + ".png");
    const std::string prompt(3000, 'p');

    for (auto _ : state) {
        // Warm the configuration cache, then measure from the idle level.
        (void)reg.call("GenerateImage", json::array({refs, prompt}));
        std::ofstream("/proc/self/clear_refs") << "5";
        long baseKB = statusKB("VmRSS:");
        std::atomic<int> failed{0};
        std::atomic<long> slowestMs{0};
        std::atomic<size_t> resultBytes{0};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> calls;
        calls.reserve(kCalls);
        for (int i = 0; i < kCalls; ++i) {
            calls.emplace_back([&] {
                auto s = std::chrono::steady_clock::now();
                auto r = reg.call("GenerateImage", json::array({refs, prompt}));
                long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s).count();
                long prev = slowestMs.load();
                while (ms > prev && !slowestMs.compare_exchange_weak(prev, ms)) {
                }
                if (!r.ok()) ++failed;
                else resultBytes = r->get_ref<const std::string&>().size();
            });
        }
        for (auto& t : calls) t.join();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long peakKB = statusKB("VmHWM:");
        double inFlightMB = kCalls * (3.0 * kRefBytes + double(resultBytes)) / 1e6;
        double peakMB = (peakKB - baseKB) / 1000.0;
        state.counters["wall_s"] = wall;
        state.counters["slowest_call_s"] = slowestMs / 1000.0;
        state.counters["relay_delay_s"] = kRelayDelayMs / 1000.0;
        state.counters["peak_above_idle_MB"] = peakMB;
        state.counters["in_flight_MB"] = inFlightMB;
        state.counters["peak_ratio"] = peakMB / inFlightMB;
        state.counters["failed"] = failed.load();
    }
}
BENCHMARK(BM_GenerateImage500)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    Stack stack = startStack();
    gStack = &stack;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close(stack.keepAlive);
    waitpid(stack.pid, nullptr, 0);
    return 0;
}
