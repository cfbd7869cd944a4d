// The result store at the size of a large shop: 10,000 products in the
// progress file and 20,000 generated images in the folder.
#include <benchmark/benchmark.h>

#include <fstream>

#include "../tests/support/testutil.h"
#include "store/persist.h"

using namespace nimbra;

namespace {

constexpr int kRecords = 10000;
constexpr int kFiles = 20000;

struct Fixture {
    test::TempHome home;
    ResultStore store{home.roaming() / "nimbra-simplified", ""};

    Fixture() {
        fs::create_directories(store.generatedDir());
        // 5,000 covers and 5,000 three-image sets.
        int made = 0;
        for (int i = 0; made < kFiles; i++) {
            auto id = std::to_string(1700000000 + i);
            if (i % 2 == 0) {
                std::ofstream(store.generatedDir() / (id + ".png")) << "x";
                made++;
            } else {
                for (int k = 0; k < 3 && made < kFiles; k++, made++)
                    std::ofstream(store.generatedDir() / (id + "_" + std::to_string(k) + ".jpg")) << "x";
            }
        }
        std::vector<ReplaceStateEntry> entries;
        for (int i = 0; i < kRecords; i++) entries.push_back(entry(i));
        if (!store.saveReplaceStates(entries).ok()) std::abort();
    }

    static ReplaceStateEntry entry(int i) {
        auto id = std::to_string(1700000000 + i);
        ReplaceStateEntry e{id, "https://cf.shopee.tw/file/tw-11134207-7r98o-" + id + "new", true,
                            "https://cf.shopee.tw/file/tw-11134207-7r98o-" + id + "old", std::nullopt};
        if (i % 3 == 0) {
            std::vector<std::string> imgs;
            for (int k = 0; k < 5; k++) imgs.push_back(e.CoverURL + "-" + std::to_string(k));
            e.NewImages = imgs;
        }
        return e;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_LoadProgress(benchmark::State& state) {
    auto& f = fixture();
    size_t n = 0;
    for (auto _ : state) {
        auto list = f.store.loadProgress();
        n = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["records"] = static_cast<double>(n);
}
BENCHMARK(BM_LoadProgress)->Unit(benchmark::kMillisecond);

void BM_SaveReplaceStates8(benchmark::State& state) {
    auto& f = fixture();
    int round = 0;
    for (auto _ : state) {
        std::vector<ReplaceStateEntry> entries;
        for (int i = 0; i < 8; i++) entries.push_back(Fixture::entry((round * 8 + i) % kRecords));
        round++;
        if (!f.store.saveReplaceStates(entries).ok()) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveReplaceStates8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
