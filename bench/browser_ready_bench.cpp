// How long the seller waits for the managed browser: PrepareShopeeUpload on
// a profile that is already logged in, against a bare launch of the same
// browser with the same flags until it answers over its DevTools pipe.
// Both open a window (run under xvfb-run); the seller centre is the fake.
//
//   xvfb-run -a build/rel/bench_browser_ready_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "../tests/support/testutil.h"
#include "app/app.h"
#include "browser/browser.h"
#include "fake_seller.h"
#include "seller_app.h"

using namespace nimbra;
using Clock = std::chrono::steady_clock;

namespace {

bool haveDisplay(benchmark::State& state) {
    const char* d = std::getenv("DISPLAY");
    if (d && *d) return true;
    state.SkipWithError("no DISPLAY: run under xvfb-run");
    return false;
}

void waitGone(int pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void BM_BareLaunch(benchmark::State& state) {
    if (!haveDisplay(state)) return;
    test::TempHome home;
    auto exe = findBrowser();
    if (exe.empty()) {
        state.SkipWithError("no browser installed");
        return;
    }
    auto dir = home.root() / "bare-profile";
    auto args = browserLaunchArgs(dir, "");
    for (auto _ : state) {
        auto t0 = Clock::now();
        platform::Process browser;
        auto conn = startBrowser(exe, args, home.root() / "bare.log", &browser);
        if (!conn) {
            state.SkipWithError(conn.errorText().c_str());
            return;
        }
        auto v = (*conn)->call("Browser.getVersion", json::object(), "", std::chrono::seconds(15));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!v) state.SkipWithError(v.errorText().c_str());
        (*conn)->close();
        waitGone(browser.id());
        killProfileChrome(dir);
    }
}

void BM_PrepareLoggedIn(benchmark::State& state) {
    if (!haveDisplay(state)) return;
    bench::SellerApp fixture;
    auto& app = fixture.app;
    // The first run logs the profile in; every timed run finds it logged in
    // with no browser open, as after a restart of the program.
    if (auto first = PrepareShopeeUpload(app.browser); !first.ok()) {
        state.SkipWithError(first.errorText().c_str());
        return;
    }
    teardownBrowser(app.browser);
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto st = PrepareShopeeUpload(app.browser);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!st.ok()) state.SkipWithError(st.errorText().c_str());
        teardownBrowser(app.browser);
    }
}

}  // namespace

BENCHMARK(BM_BareLaunch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareLoggedIn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
