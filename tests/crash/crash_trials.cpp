// Crash-consistency trials: a child process writes one state file over and
// over (cycling through a few versions) and is killed with SIGKILL at a
// random moment; the file left behind must be byte for byte one complete
// version the writer could have written, and the program must load it.
//
//   crash_trials [--kills N] [--only NAME] [--seed S] [--dir BASE]
//
// The files live under BASE (default /dev/shm when present: a SIGKILL stops
// the process, not the disk, so the page cache is what counts, and a kill
// then never waits for an fsync to finish). On a disk (--dir /tmp) far more
// kills land inside a write, waiting on its fsync, but each takes longer.
// Exit status 0 when every trial held. Temporary files a killed write leaves
// behind are counted (they show the kill landed inside a write) and removed.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/testutil.h"
#include "account/cloud.h"
#include "platform/files.h"
#include "common/json.h"
#include "common/strings.h"
#include "store/config.h"
#include "keywords/keyword_library.h"
#include "store/persist.h"
#include "common/settings.h"
#include "platform/platform.h"
#include "store/progress_file.h"

using namespace nimbra;

namespace {

constexpr int kVersions = 4;  // the writer cycles through versions 0..3

// A deterministic filler so versions differ all through the file, not just
// at one spot (a torn write then shows wherever it tears).
std::string filler(int version, size_t bytes, char salt) {
    std::string s;
    s.reserve(bytes);
    uint32_t x = 2166136261u ^ static_cast<uint32_t>(version * 131 + salt);
    while (s.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s.push_back(static_cast<char>('a' + x % 26));
    }
    return s;
}

struct Trial {
    std::string name;
    // Runs in the parent: writes version 0 with the program's own writer.
    std::function<Status()> setup;
    // One write of a version; the child calls it in a loop until killed.
    std::function<void(int version)> write;
    // Empty when the state on disk is one complete version and loads as it.
    std::function<std::string()> check;
    std::vector<fs::path> folders;  // where leftover temporary files are looked for
};

// ---- settings ("config.json") ---------------------------------------------

AppConfig settingsVersion(int v) {
    AppConfig c = AppConfig::defaults();
    c.OpenAIKey = fmt::format("sk-openai-{}", v);
    c.TitleKey = v % 2 ? fmt::format("sk-title-{}", v) : "";
    c.ShopeeCookie = fmt::format("SPC_CDS={}; SPC_EC={}", v, filler(v, 64, 'c'));
    c.WatermarkText = fmt::format("店铺水印 {}", v);
    c.TitleVocab = "软件|軟體\n" + filler(v, 6 << 10, 'v');
    c.ForbiddenWords = "最便宜\n" + filler(v, 2 << 10, 'f');
    c.GenConcurrency = 10 + v;
    c.ShopeeMeta = {{"shopId", std::to_string(1000 + v)}};
    return normalizeConfig(c);
}

// The protected secrets carry a random nonce, so the expected bytes take the
// file's own protected values once they unprotect to the version's secrets.
bool configFileIs(const std::string& bytes, const AppConfig& want) {
    auto j = json::parse(bytes, nullptr, false);
    if (!j.is_object()) return false;
    ojson expect = configToJson(want);
    // Origins equal to the build's defaults are stored blank.
    if (want.BaseURL == settings::openAIBaseURL()) expect["baseUrl"] = "";
    if (want.ShopeeBase == settings::sellerOrigin()) expect["shopeeBase"] = "";
    for (const char* key : {"openaiKey", "titleKey", "shopeeCookie"}) {
        auto plain = expect[key].get<std::string>();
        if (plain.empty()) continue;
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        auto un = platform::unprotect(it->get<std::string>());
        if (!un.ok() || *un != plain) return false;
        expect[key] = it->get<std::string>();
    }
    return expect.dump(2) == bytes;
}

Trial settingsTrial() {
    Trial t;
    t.name = "settings";
    auto path = [] { return configPathForProfile(""); };
    t.setup = [] { return Settings("").replace(settingsVersion(0)); };
    t.write = [](int v) {
        static Settings s("");
        static const std::vector<AppConfig> all = [] {
            std::vector<AppConfig> a;
            for (int k = 0; k < kVersions; k++) a.push_back(settingsVersion(k));
            return a;
        }();
        (void)s.replace(all[static_cast<size_t>(v)]);
    };
    t.check = [path]() -> std::string {
        auto bytes = readFile(path());
        if (!bytes.ok()) return "config.json unreadable: " + bytes.errorText();
        for (int v = 0; v < kVersions; v++) {
            if (!configFileIs(*bytes, settingsVersion(v))) continue;
            if (loadConfig(path()) != settingsVersion(v)) return fmt::format("version {} loads differently", v);
            if (Settings("").snapshot() != settingsVersion(v)) return fmt::format("version {}: Settings differs", v);
            return "";
        }
        return fmt::format("config.json ({} bytes) is no complete version", bytes->size());
    };
    t.folders = {platform::dataDir()};
    return t;
}

// ---- login session ("session.json") ---------------------------------------

LoginSession sessionVersion(int v) {
    return LoginSession{fmt::format("seller{}", v), v % 2 == 1, fmt::format("tok-{}-{}", v, filler(v, 2048, 't')),
                        10 + v, v};
}

bool sessionFileIs(const std::string& bytes, const LoginSession& want) {
    auto j = json::parse(bytes, nullptr, false);
    if (!j.is_object() || !j.contains("token") || !j["token"].is_string()) return false;
    auto stored = j["token"].get<std::string>();
    auto plain = platform::unprotect(stored);
    if (!plain.ok() || *plain != want.Token) return false;
    ojson o;
    o["username"] = want.Username;
    o["isAdmin"] = want.IsAdmin;
    o["token"] = stored;
    o["maxConc"] = want.MaxConc;
    o["concLimit"] = want.ConcLimit;
    return o.dump(2, ' ', false, json::error_handler_t::replace) == bytes;
}

Trial sessionTrial() {
    Trial t;
    t.name = "session";
    t.setup = [] { return saveSessionToDisk(sessionVersion(0)); };
    t.write = [](int v) { (void)saveSessionToDisk(sessionVersion(v)); };
    t.check = []() -> std::string {
        auto bytes = readFile(sessionPath());
        if (!bytes.ok()) return "session.json unreadable: " + bytes.errorText();
        for (int v = 0; v < kVersions; v++) {
            if (!sessionFileIs(*bytes, sessionVersion(v))) continue;
            auto loaded = loadSessionFromDisk();
            if (!loaded || *loaded != sessionVersion(v)) return fmt::format("version {} loads differently", v);
            return "";
        }
        return fmt::format("session.json ({} bytes) is no complete version", bytes->size());
    };
    t.folders = {platform::dataDir()};
    return t;
}

// ---- progress file ("replstate.json") -------------------------------------

constexpr int kProducts = 400;

std::vector<ReplaceStateEntry> progressEntries(int v) {
    std::vector<ReplaceStateEntry> out;
    out.reserve(kProducts);
    for (int i = 0; i < kProducts; i++) {
        ReplaceStateEntry e;
        e.ID = fmt::format("{}", 2000000 + i);
        e.CoverURL = fmt::format("https://cf.shopee.tw/file/v{}-{}", v, i);
        e.Replaced = (i + v) % 2 == 0;
        e.OrigCover = fmt::format("https://cf.shopee.tw/file/orig-{}", i);
        if ((i + v) % 3 == 0) e.NewImages = std::vector<std::string>{fmt::format("https://cf/v{}/{}-1", v, i)};
        else e.NewImages = std::vector<std::string>{};
        out.push_back(std::move(e));
    }
    return out;
}

ProgressMap progressVersion(int v) {
    ProgressMap m;
    for (const auto& e : progressEntries(v)) {
        auto& r = m[e.ID];
        r.ID = e.ID;
        r.CoverURL = e.CoverURL;
        r.Replaced = e.Replaced;
        r.OrigCover = e.OrigCover;
        r.NewImages = *e.NewImages;
    }
    return m;
}

ResultStore store() { return ResultStore(profileDir(""), ""); }

Trial progressTrial() {
    Trial t;
    t.name = "progress";
    t.setup = [] { return store().saveReplaceStates(progressEntries(0)); };
    t.write = [](int v) {
        static const std::vector<std::vector<ReplaceStateEntry>> all = [] {
            std::vector<std::vector<ReplaceStateEntry>> a;
            for (int k = 0; k < kVersions; k++) a.push_back(progressEntries(k));
            return a;
        }();
        (void)store().saveReplaceStates(all[static_cast<size_t>(v)]);
    };
    auto encoded = std::make_shared<std::vector<std::string>>();
    for (int v = 0; v < kVersions; v++) encoded->push_back(encodeProgressMap(progressVersion(v)));
    t.check = [encoded]() -> std::string {
        auto s = store();
        auto bytes = readFile(s.statePath());
        if (!bytes.ok()) return "replstate.json unreadable: " + bytes.errorText();
        std::error_code ec;
        if (fs::exists(s.statePath().string() + ".corrupt", ec)) return "a writer saw a corrupt progress file";
        for (int v = 0; v < kVersions; v++) {
            if (*bytes != (*encoded)[static_cast<size_t>(v)]) continue;
            auto loaded = s.loadProgress();
            auto want = progressVersion(v);
            if (loaded.size() != want.size()) return fmt::format("version {}: {} records load", v, loaded.size());
            for (const auto& p : loaded)
                if (auto it = want.find(p.ID); it == want.end() || it->second != p)
                    return fmt::format("version {}: record {} loads differently", v, p.ID);
            return "";
        }
        return fmt::format("replstate.json ({} bytes) is no complete version", bytes->size());
    };
    t.folders = {profileDir("")};
    return t;
}

// ---- generated image and image set ----------------------------------------

std::string imageBytes(int v, int slot) {
    // A recognisable header, then bytes unique to the version and slot.
    std::string head = v % 2 ? "\xFF\xD8\xFF\xE0" : "\x89PNG\r\n\x1A\n";
    return head + filler(v, (64 << 10) + static_cast<size_t>(slot) * 977, static_cast<char>('i' + slot));
}
std::string imageExt(int v) { return v % 2 ? "jpg" : "png"; }
std::string imageURL(int v, int slot) {
    return dataURL(v % 2 ? "image/jpeg" : "image/png", imageBytes(v, slot));
}

// Every file of the slot holds a complete version of its extension; the
// loaded one is among them.
std::string checkSlot(const fs::path& dir, const std::string& base, int slot, const std::string& loadedURL) {
    int files = 0;
    for (const char* ext : {"png", "jpg", "jpeg", "webp"}) {
        auto bytes = readFile(dir / (base + "." + ext));
        if (!bytes.ok()) continue;
        files++;
        bool known = false;
        for (int v = 0; v < kVersions && !known; v++) known = imageExt(v) == ext && *bytes == imageBytes(v, slot);
        if (!known) return fmt::format("{}.{} ({} bytes) is no complete version", base, ext, bytes->size());
    }
    if (files == 0) return base + ": no image left";
    auto img = dataURLToBytes(loadedURL);
    if (!img.ok()) return base + ": loads no image";
    for (int v = 0; v < kVersions; v++)
        if (img->bytes == imageBytes(v, slot) && img->ext == imageExt(v)) return "";
    return base + ": loads an image of no version";
}

Trial imageTrial() {
    Trial t;
    t.name = "image";
    t.setup = [] { return store().saveGeneratedImage("3000001", imageURL(0, 0)); };
    t.write = [](int v) {
        static const std::vector<std::string> urls = [] {
            std::vector<std::string> u;
            for (int k = 0; k < kVersions; k++) u.push_back(imageURL(k, 0));
            return u;
        }();
        (void)store().saveGeneratedImage("3000001", urls[static_cast<size_t>(v)]);
    };
    t.check = []() -> std::string {
        auto loaded = store().loadGeneratedImage("3000001");
        if (!loaded.ok()) return "image does not load: " + loaded.errorText();
        return checkSlot(store().generatedDir(), "3000001", 0, *loaded);
    };
    t.folders = {store().generatedDir()};
    return t;
}

constexpr int kSetSize = 3;

Trial imageSetTrial() {
    Trial t;
    t.name = "imageset";
    auto urlsOf = [](int v) {
        std::vector<std::string> u;
        for (int k = 0; k < kSetSize; k++) u.push_back(imageURL(v, k));
        return u;
    };
    t.setup = [urlsOf] { return store().saveGeneratedImageSet("3000002", urlsOf(0)); };
    t.write = [urlsOf](int v) {
        static const std::vector<std::vector<std::string>> all = [&] {
            std::vector<std::vector<std::string>> a;
            for (int k = 0; k < kVersions; k++) a.push_back(urlsOf(k));
            return a;
        }();
        (void)store().saveGeneratedImageSet("3000002", all[static_cast<size_t>(v)]);
    };
    t.check = []() -> std::string {
        auto s = store();
        auto loaded = s.loadGeneratedImageSet("3000002", kSetSize);
        if (!loaded.ok()) return "image set does not load: " + loaded.errorText();
        for (int k = 0; k < kSetSize; k++) {
            // Each slot is its own file: a kill between slots leaves some new, some old.
            auto why = checkSlot(s.generatedDir(), fmt::format("3000002_{}", k), k, (*loaded)[static_cast<size_t>(k)]);
            if (!why.empty()) return why;
        }
        auto progress = readProgressFile<ProgressMap>(s.statePath());
        if (progress.state != FileState::Read) return "replstate.json does not read";
        auto it = progress.records.find("3000002");
        if (it == progress.records.end() || it->second.GeneratedCount != kSetSize)
            return "the set's count is missing from replstate.json";
        return "";
    };
    t.folders = {store().generatedDir(), profileDir("")};
    return t;
}

// The keyword library joins this table when it has a writer.
// ---- keyword library ------------------------------------------------------

std::vector<KeywordLib> keywordsVersion(int v) {
    std::vector<KeywordLib> list;
    for (int i = 0; i < 300 + 100 * v; i++) {
        KeywordLib k;
        k.Word = fmt::format("关键词{}-{}", v, i);
        k.SearchIdx = 100000 - i;
        k.SearchVal = std::to_string(100000 - i);
        k.Cat = v % 2 ? "居家生活" : "";
        list.push_back(std::move(k));
    }
    return list;
}

Trial keywordTrial() {
    Trial t;
    t.name = "keywords";
    t.setup = [] { return saveKeywordLib(keywordsVersion(0)); };
    t.write = [](int v) {
        static const std::vector<std::vector<KeywordLib>> all = [] {
            std::vector<std::vector<KeywordLib>> a;
            for (int k = 0; k < kVersions; k++) a.push_back(keywordsVersion(k));
            return a;
        }();
        (void)saveKeywordLib(all[static_cast<size_t>(v)]);
    };
    t.check = []() -> std::string {
        auto bytes = readFile(kwLibPath());
        if (!bytes.ok()) return "keyword library unreadable: " + bytes.errorText();
        auto loaded = loadKeywordLib();
        for (int v = 0; v < kVersions; v++)
            if (loaded == keywordsVersion(v)) return "";
        return fmt::format("keyword library ({} bytes, {} loaded) is no complete version", bytes->size(), loaded.size());
    };
    t.folders = {kwLibPath().parent_path()};
    return t;
}

std::vector<std::function<Trial()>> trials() {
    return {settingsTrial, sessionTrial, progressTrial, imageTrial, imageSetTrial, keywordTrial};
}

// ---- running --------------------------------------------------------------

// Removes the temporary files killed writes left; returns how many there were.
int sweepTemps(const std::vector<fs::path>& folders) {
    int n = 0;
    for (const auto& dir : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            auto name = it->path().filename().string();
            if (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos) {
                fs::remove(it->path(), ec);
                n++;
            }
        }
    }
    return n;
}

struct Outcome {
    int kills = 0;
    int midWrite = 0;
    int failures = 0;
    double seconds = 0;
};

Outcome run(const std::function<Trial()>& make, int kills, std::mt19937_64& rng, const std::string& base) {
    test::TempHome home(base);  // the environment the child inherits
    Trial t = make();
    if (auto st = t.setup(); !st.ok()) {
        std::fprintf(stderr, "%s: the first write fails: %s\n", t.name.c_str(), st.errorText().c_str());
        return {0, 0, 1, 0};
    }
    if (auto why = t.check(); !why.empty()) {
        std::fprintf(stderr, "%s: the first version already fails: %s\n", t.name.c_str(), why.c_str());
        return {0, 0, 1, 0};
    }
    // Kill moments spread over a few writes, so they land anywhere in one.
    auto t0 = std::chrono::steady_clock::now();
    for (int v = 1; v <= 3; v++) t.write(v % kVersions);
    auto per = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 3;
    auto window = std::max<int64_t>(per.count() * 3, 2000);
    std::uniform_int_distribution<int64_t> delay(0, window);
    std::uniform_int_distribution<int> first(0, kVersions - 1);

    Outcome o;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kills; i++) {
        int v0 = first(rng);
        int ready[2];
        if (::pipe(ready) != 0) {
            std::perror("pipe");
            o.failures++;
            break;
        }
        pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            o.failures++;
            break;
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a failed parent
            ::close(ready[0]);
            (void)!::write(ready[1], "r", 1);
            for (int v = v0;; v = (v + 1) % kVersions) t.write(v);
        }
        // The delay counts from the moment the writer runs, not from fork:
        // on a busy machine a child may wait long to be scheduled.
        ::close(ready[1]);
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        o.kills++;
        if (auto why = t.check(); !why.empty()) {
            std::fprintf(stderr, "%s: after kill %d: %s\n", t.name.c_str(), i + 1, why.c_str());
            o.failures++;
        }
        if (sweepTemps(t.folders) > 0) o.midWrite++;
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-9s kills %5d  inside a write %5d  failures %d  write %.1f ms  %.1f s\n", t.name.c_str(), o.kills,
                o.midWrite, o.failures, per.count() / 1000.0, o.seconds);
    std::fflush(stdout);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    int kills = 100;
    std::string only;
    uint64_t seed = std::random_device{}();
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--kills" && i + 1 < argc) kills = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--dir" && i + 1 < argc) base = argv[++i];
        else {
            std::fprintf(stderr, "usage: crash_trials [--kills N] [--only NAME] [--seed S] [--dir BASE]\n");
            return 2;
        }
    }
    std::printf("seed %llu, files under %s\n", static_cast<unsigned long long>(seed), base.c_str());
    std::mt19937_64 rng(seed);
    int failures = 0, ran = 0;
    for (const auto& make : trials()) {
        // Names are known only once built: build inside the trial's own home.
        if (!only.empty()) {
            test::TempHome probe(base);
            if (make().name != only) continue;
        }
        auto o = run(make, kills, rng, base);
        failures += o.failures;
        ran++;
    }
    if (ran == 0) {
        std::fprintf(stderr, "no trial named %s\n", only.c_str());
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
