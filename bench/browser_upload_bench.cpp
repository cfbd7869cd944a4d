// Suite-image upload through the bound operation into the seller-centre
// simulator with a real Chromium: 96 JPEGs of about 1.5 MB in chunks of 16.
// Splits the time into the backend/bridge share (argument decoding, script
// composition, the DevTools transfer and the page's parse of the script) and
// the page's own work (decoding in the page, the uploads).
//
//   xvfb-run -a build/dev/bench_browser_upload_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "../tests/support/testutil.h"
#include "app/app.h"
#include "app/operations.h"
#include "browser/browser_upload.h"
#include "common/strings.h"
#include "fake_images.h"
#include "fake_seller.h"
#include "seller_app.h"

using namespace nimbra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kImages = 96;
constexpr size_t kChunk = 16;

// A product picture with enough grain to weigh about 1.5 MB as JPEG.
std::string heavyJPEG() {
    auto img = fakes::productPicture(1200, 1200, 42);
    std::mt19937 rng(7);
    for (auto& p : img.px) p = static_cast<uint8_t>(std::clamp<int>(p + int(rng() % 97) - 48, 0, 255));
    return fakes::encodeJPEG(img, 90);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_UploadWatermarkedChunk(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no DISPLAY: run under xvfb-run");
        return;
    }
    bench::SellerApp fixture;
    auto& app = fixture.app;
    auto prepared = prepareShopeeUpload(app.browser);
    if (!prepared) {
        state.SkipWithError(prepared.errorText().c_str());
        return;
    }
    auto session = *prepared;
    bridge::Registry reg;
    bindOperations(reg, app);

    auto base = heavyJPEG();
    std::vector<std::string> urls;
    size_t bytes = 0;
    for (int i = 0; i < kImages; i++) {
        // Distinct files: the index goes into a trailing comment-free byte run.
        auto b = base;
        b.insert(b.size() - 2, std::string(8, static_cast<char>('a' + i % 26)));
        bytes += b.size();
        urls.push_back(dataURL("image/jpeg", b));
    }
    std::string body = json(json::array({urls})).dump();  // what the page posts

    double total = 0, transfer = 0, decode = 0;
    int ok = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto args = json::parse(body);
        auto r = reg.call("UploadWatermarkedChunk", args);
        auto t1 = Clock::now();
        total = seconds(t1 - t0);
        if (r.ok())
            for (auto& e : *r) ok += e["url"].get<std::string>().empty() ? 0 : 1;

        // The same payload carried into the tab without any page work.
        auto t2 = Clock::now();
        auto reparsed = json::parse(body);
        benchmark::DoNotOptimize(reparsed);
        decode = seconds(Clock::now() - t2);
        auto t3 = Clock::now();
        for (size_t start = 0; start < urls.size(); start += kChunk) {
            std::vector<std::string> chunk(urls.begin() + start,
                                           urls.begin() + std::min(urls.size(), start + kChunk));
            auto script = "(function(){\n  var urls = " + json(chunk).dump() + ";\n  return String(urls.length);\n})()";
            (void)evaluateAsync(*session, script);
        }
        transfer = decode + seconds(Clock::now() - t3);
        state.SetIterationTime(total);
    }
    state.counters["images"] = kImages;
    state.counters["uploaded"] = ok;
    state.counters["MB"] = double(bytes) / 1e6;
    state.counters["total_s"] = total;
    state.counters["transfer_s"] = transfer;
    state.counters["page_s"] = total - transfer;
    state.counters["transfer_pct"] = 100.0 * transfer / total;
    teardownBrowser(app.browser);
}

}  // namespace

BENCHMARK(BM_UploadWatermarkedChunk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
