// The update unit against the fake cloud over loopback: the version check,
// the package download with its progress and errors, the automatic check's
// question, and the refusal of bad packages before anything is started.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../support/process_testutil.h"
#include "../support/testutil.h"
#include "../support/update_testutil.h"
#include "common/paths.h"
#include "common/strings.h"
#include "fake_cloud.h"
#include "platform/platform.h"
#include "common/settings.h"
#include "install/update.h"
#include "install/update_package.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCloud;

// Where the fake cloud hands out a package when the version document gives no url of its own.
// Tests that count downloads count requests to this path, so they leave the url empty.
const std::string kPkgPath = "/晴岚换图助手.exe";

// The fake cloud, a temporary update folder and an updater whose helper
// start and quit are recorded instead of done.
struct Rig {
    test::TempHome home;
    FakeCloud cloud;
    fs::path folder = home.root() / "data" / "update";
    // The client callback reads this at each call, so a test may set it after the rig is built, as
    // long as that is before the download starts.
    std::string proxy;  // the download client's proxy route
    std::mutex mu;
    std::vector<std::pair<fs::path, std::vector<std::string>>> started;  // mu
    // Atomic because the quit arrives some time after ApplyUpdate has returned, while the test is
    // already polling the count without the lock.
    std::atomic<int> quits{0};
    std::vector<std::string> asked;  // mu
    // What the install question gets as its reply. The default is No, so a test that wants the
    // install to go ahead sets this before the check runs.
    bool answer = false;
    // Runs at the helper's start, after it is recorded.
    std::function<Status(const fs::path&, const std::vector<std::string>&)> onStart;
    // Declared last so that it is destroyed first: its callbacks reach the cloud, the lock and the
    // records above through the rig, and those must outlive it.
    std::unique_ptr<Updater> up;

    // Builds an updater that runs as version 4 and trusts the test key unless told otherwise. The
    // cloud is started first because the base address comes from its url. The callbacks hold a
    // pointer to this rig, so it has to stay where it was built.
    explicit Rig(std::string version = "4", std::string key = test::testPublisherKeyHex()) {
        EXPECT_TRUE(cloud.start());
        UpdaterOptions o;
        o.version = std::move(version);
        o.cloudBase = [this] { return cloud.url(); };
        o.downloadClient = [this](http::Duration t) { return http::newProxyDownloadClient(proxy, t); };
        o.folder = folder;
        o.publisherKey = std::move(key);
        o.profile = "店铺2";
        o.selfPath = [] { return Result<fs::path>(pathFromUtf8("/opt/app/晴岚换图助手.exe")); };
        o.startHelper = [this](const fs::path& exe, const std::vector<std::string>& args) {
            {
                // The lock covers only the recording. The hook below runs without it, since a hook
                // that called startedCount() would otherwise wait for a lock its own thread holds.
                std::lock_guard lk(mu);
                started.emplace_back(exe, args);
            }
            return onStart ? onStart(exe, args) : okStatus();
        };
        o.quit = [this] { quits++; };
        o.askInstall = [this](const std::string& text) {
            std::lock_guard lk(mu);
            asked.push_back(text);
            return answer;
        };
        // Short, so that tests which expect a quit need not wait long, and tests which expect none
        // can rule it out by sleeping 100 ms, twice this delay.
        o.quitDelay = 50ms;
        o.pollEvery = 10ms;
        up = std::make_unique<Updater>(std::move(o));
    }

    // Polls until the download leaves "downloading"; every state seen is kept.
    DlState finish(std::vector<DlState>* seen = nullptr) {
        // After 30 seconds the last state is returned as it is, so a stuck download shows up as a
        // failed check on Status instead of a hanging test.
        auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            auto s = up->GetUpdateProgress();
            // The final state is recorded too, so a test that walks through the list has to filter
            // on "downloading" itself.
            if (seen) seen->push_back(s);
            if (s.Status != "downloading") return s;
            std::this_thread::sleep_for(5ms);
        }
        return up->GetUpdateProgress();
    }
    size_t startedCount() {
        std::lock_guard lk(mu);
        return started.size();
    }
};

// A signing failure is recorded as a test failure and gives empty bytes, so the caller goes on
// without reading a value that isn't there.
std::string signedPackage(const std::string& exe, const std::string& version) {
    auto p = signPackage(exe, version, test::testSecretKey());
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : std::string();
}

// The check only asks whether the trimmed texts differ; it knows no order. Against the running
// "4", " 4 " is equal, "4.0" is an update although the number is the same, and even the lower "3"
// is offered. An empty version offers nothing. Whether a package is really newer is decided later,
// by ApplyUpdate.
TEST(UpdateCheck, VersionIsComparedAsTrimmedText) {
    struct Case {
        std::string version;
        bool hasUpdate;
        std::string latest;
    };
    for (const auto& c : std::vector<Case>{{" 4 ", false, "4"}, {"", false, ""}, {"3", true, "3"}, {"4.0", true, "4.0"}}) {
        SCOPED_TRACE(c.version);
        Rig rig;
        rig.cloud.setVersionDocument(c.version, "修复若干问题", "  http://example.invalid/p.exe ");
        auto r = rig.up->CheckUpdate();
        EXPECT_EQ(r["hasUpdate"], c.hasUpdate);
        EXPECT_EQ(r["current"], "4");
        EXPECT_EQ(r["latest"], c.latest);
        EXPECT_FALSE(r.contains("err"));
        if (c.hasUpdate) {
            EXPECT_EQ(r["note"], "修复若干问题");
            // The document holds this address with blanks around it; they must be gone before it
            // is used.
            EXPECT_EQ(r["url"], "http://example.invalid/p.exe");
        }
    }
    // No cache answers: every fetch carries a fresh time stamp.
    Rig rig;
    (void)rig.up->CheckUpdate();
    auto reqs = rig.cloud.requests("/ai-assistant-version.json");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(hasPrefix(reqs[0].query, "_=")) << reqs[0].query;
    // More than 12 characters means at least 11 after "_=". A ten-digit count of seconds would
    // give 12 and fail, while a thirteen-digit count of milliseconds gives 15.
    EXPECT_GT(reqs[0].query.size(), 12u);
}

// CheckUpdate turns each of these failures into one general message with hasUpdate false, so
// callers must look at err before they take the answer as "no update". fetchAiVersion keeps the
// precise reason, such as the HTTP status.
TEST(UpdateCheck, UnreachableOrBadDocumentIsReportedNeverUpToDate) {
    Rig rig;
    rig.cloud.setVersionDocumentRaw("<html>not json</html>");
    EXPECT_EQ(rig.up->CheckUpdate(), (json{{"hasUpdate", false}, {"current", "4"}, {"err", "无法连接服务器"}}));
    rig.cloud.failNext(FakeCloud::Failure::error(503, "维护中"), "/ai-assistant-version.json");
    EXPECT_EQ(rig.up->CheckUpdate()["err"], "无法连接服务器");
    // The HTML page set at the start is still being served, so this fetch fails on the content and
    // not on the status.
    auto doc = rig.up->fetchAiVersion();
    ASSERT_FALSE(doc.ok());
    rig.cloud.failNext(FakeCloud::Failure::error(503, "维护中"), "/ai-assistant-version.json");
    doc = rig.up->fetchAiVersion();
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.errorText(), "获取更新信息失败（HTTP 503）");
    rig.cloud.stop();
    EXPECT_EQ(rig.up->CheckUpdate()["err"], "无法连接服务器");
}

TEST(UpdateDownload, DeclaredLengthShowsProgressAndOldPackagesGo) {
    Rig rig;
    std::string bytes(600 * 1024, '\0');
    // 7 and 256 share no factor, so each run of 256 bytes holds every byte value, NUL and line
    // ends included. A download that stopped at a NUL or converted line ends would fail the
    // comparison of contents below.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7);
    // 600 KiB in pieces of 60 KiB, 20 ms apart, take about 200 ms. finish() looks every 5 ms, so
    // it should catch several states on the way, at 10 percent, 20 percent and so on.
    rig.cloud.servePackage({bytes, true, 60 * 1024, 20ms});
    rig.cloud.setVersionDocument("3");  // empty url: the default package address
    // Earlier packages, one of the former name, go; a folder so named and other files stay.
    ASSERT_TRUE(platform::makeOwnPrivateDir(rig.folder).ok());
    fs::create_directories(rig.folder / pathFromUtf8("晴岚换图助手-v9.exe"));
    for (auto n : {"晴岚换图助手-v2.exe", "DOredorivo-v1.exe", "notes.txt", "晴岚换图助手-v2.txt"})
        std::ofstream(rig.folder / pathFromUtf8(n)) << "old";

    ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
    std::vector<DlState> seen;
    auto s = rig.finish(&seen);
    ASSERT_EQ(s.Status, "done") << s.Err;
    EXPECT_EQ(s.Progress, 100);
    EXPECT_EQ(s.Done, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(s.Total, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(s.FileName, "晴岚换图助手-v3.exe");
    EXPECT_EQ(pathFromUtf8(s.Path), rig.folder / pathFromUtf8("晴岚换图助手-v3.exe"));
    EXPECT_EQ(readFile(pathFromUtf8(s.Path)).valueOr(""), bytes);
    // One state is enough, but it must already carry the final Total, which shows that the
    // declared length was known while bytes were still arriving.
    bool partway = false;
    for (const auto& st : seen)
        if (st.Status == "downloading" && st.Progress > 0 && st.Progress < 100 && st.Total == s.Total) partway = true;
    EXPECT_TRUE(partway) << "no progress between 0 and 100 was seen";

    EXPECT_FALSE(fs::exists(rig.folder / pathFromUtf8("晴岚换图助手-v2.exe")));
    EXPECT_FALSE(fs::exists(rig.folder / "DOredorivo-v1.exe"));
    EXPECT_TRUE(fs::is_directory(rig.folder / pathFromUtf8("晴岚换图助手-v9.exe")));
    EXPECT_TRUE(fs::exists(rig.folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(rig.folder / pathFromUtf8("晴岚换图助手-v2.txt")));
}

TEST(UpdateDownload, UnknownLengthKeepsProgressAtZeroUntilDone) {
    Rig rig;
    std::string bytes(300 * 1024, 'p');
    rig.cloud.servePackage({bytes, false, 30 * 1024, 20ms}, "/pkg/next");
    // The url has blanks around it and no .exe in its path. The saved file is still called v5.exe,
    // because its name is built from the version and not from the address.
    rig.cloud.setVersionDocument("5", "", "  " + rig.cloud.url() + "/pkg/next  ");
    // The proxy route is dead: the download client goes direct.
    rig.proxy = FakeCloud::closedPortURL();
    ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
    std::vector<DlState> seen;
    auto s = rig.finish(&seen);
    ASSERT_EQ(s.Status, "done") << s.Err;
    EXPECT_EQ(s.Progress, 100);
    // -1 means that the server gave no length. It stays so after the end; only Progress jumps from
    // 0 to 100.
    EXPECT_EQ(s.Total, -1);
    EXPECT_EQ(s.Done, static_cast<int64_t>(bytes.size()));
    bool sawBytes = false;
    for (const auto& st : seen) {
        if (st.Status != "downloading") continue;
        EXPECT_EQ(st.Progress, 0);
        // Total is checked only once bytes have come in, since a state taken before the reply
        // began need not say anything about the length yet.
        if (st.Done > 0) {
            sawBytes = true;
            EXPECT_EQ(st.Total, -1);
        }
    }
    EXPECT_TRUE(sawBytes);
    // Fixes the exact set of keys the state turns into. The json library compares numbers by
    // value, so 100.0 matches whether progress is held as a whole number or a fraction.
    EXPECT_EQ(json(s), (json{{"status", "done"}, {"progress", 100.0}, {"done", s.Done}, {"total", -1},
                             {"fileName", "晴岚换图助手-v5.exe"}, {"path", s.Path}, {"err", ""}}));
}

TEST(UpdateDownload, OneDownloadAtATime) {
    Rig rig;
    // Ten pieces 30 ms apart keep this download running for about 300 ms, long enough for the four
    // threads and the fifth start to meet it.
    rig.cloud.servePackage({std::string(200 * 1024, 'x'), true, 20 * 1024, 30ms});
    rig.cloud.setVersionDocument("3");
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) ts.emplace_back([&] { EXPECT_TRUE(rig.up->StartUpdateDownload().ok()); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(rig.up->StartUpdateDownload().ok());  // joins the running one
    EXPECT_EQ(rig.finish().Status, "done");
    // Five starts succeeded, yet the package was requested once: a start during a running download
    // reports success without fetching again.
    EXPECT_EQ(rig.cloud.count(kPkgPath), 1u);
    // Once it has ended, a new start downloads again.
    ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
    EXPECT_EQ(rig.finish().Status, "done");
    EXPECT_EQ(rig.cloud.count(kPkgPath), 2u);
}

TEST(UpdateDownload, FailuresEndInTheErrorState) {
    struct Case {
        std::string name;
        std::function<void(Rig&)> arrange;
        std::string err;  // exact, or a prefix when it ends with "…"
        // True when StartUpdateDownload itself returns the error. Only the version document is
        // fetched before it returns; trouble with the folder or the package shows up later, in the
        // progress state.
        bool startFails;
    };
    std::vector<Case> cases = {
        {"version document 503",
         [](Rig& r) { r.cloud.failNext(FakeCloud::Failure::empty503(), "/ai-assistant-version.json"); },
         "获取更新信息失败（HTTP 503）", true},
        {"package 404", [](Rig& r) { r.cloud.setVersionDocument("3", "", r.cloud.url() + "/missing.exe"); },
         "下载失败（HTTP 404）", false},
        {"package refused",
         [](Rig& r) { r.cloud.setVersionDocument("3", "", FakeCloud::closedPortURL() + "/p.exe"); }, "Get \"…",
         false},
        {"folder cannot be made",
         [](Rig& r) {
             // The parent has to exist first, because opening a file for writing creates no
             // folders. The plain file then occupies the path where the update folder should be
             // made.
             fs::create_directories(r.folder.parent_path());
             std::ofstream(r.folder) << "a file where the folder goes";
         },
         "…", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.cloud.servePackage({"bytes"});
        rig.cloud.setVersionDocument("3");
        // Runs after the working defaults are in place, so each case overrides just the one thing
        // it breaks.
        c.arrange(rig);
        auto st = rig.up->StartUpdateDownload();
        EXPECT_EQ(!st.ok(), c.startFails);
        // Called even when the start failed: that failure must also be left in the progress state,
        // where anyone polling will find it.
        auto s = rig.finish();
        EXPECT_EQ(s.Status, "error");
        if (hasSuffix(c.err, "…")) {
            // "…" is three bytes in UTF-8, hence the 3. The entry for a refused package thus
            // checks for a message starting with Get and a quote. The folder entry is "…" alone,
            // which leaves an empty prefix that matches anything, so for it the non-empty check
            // below does the work.
            EXPECT_TRUE(hasPrefix(s.Err, c.err.substr(0, c.err.size() - 3))) << s.Err;
        } else {
            EXPECT_EQ(s.Err, c.err);
        }
        if (c.startFails) {
            EXPECT_EQ(st.errorText(), c.err);
        }
        if (c.name == "package refused") {
            EXPECT_NE(s.Err.find("refused"), std::string::npos) << s.Err;
        }
        EXPECT_FALSE(s.Err.empty());
        EXPECT_EQ(s.Path, "");
        EXPECT_EQ(s.Progress, 0);
    }
}

TEST(UpdateDownload, VersionTextCannotLeaveTheFolder) {
    // Each slash becomes an underscore while the dots stay: without a separator, ".." is just part
    // of a longer file name. The next line shows that a blank is replaced too, while a Chinese
    // character is kept.
    EXPECT_EQ(updatePackageName("../../bin/sh"), "晴岚换图助手-v.._.._bin_sh.exe");
    EXPECT_EQ(updatePackageName("2.1-beta_3 版"), "晴岚换图助手-v2.1-beta_3_版.exe");
    Rig rig;
    rig.cloud.servePackage({"x"});
    rig.cloud.setVersionDocument("../../evil/5");
    ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
    auto s = rig.finish();
    ASSERT_EQ(s.Status, "done") << s.Err;
    EXPECT_EQ(pathFromUtf8(s.Path).parent_path(), rig.folder);
}

// Bad packages of every kind are refused before anything is started; a good
// one starts the helper with the profile and the program quits.
TEST(UpdateApply, VerifiesBeforeStartingTheHelper) {
    const std::string exe = "#!/bin/sh\nexit 0\n" + std::string(4096, 'e');
    const std::string good = signedPackage(exe, "5");
    // A complete and well-formed signature for the right version, made with a key other than the
    // one the updater was given, so only the publisher is wrong.
    auto foreign = signPackage(exe, "5", test::freshKeyPair().first);
    ASSERT_TRUE(foreign.ok());
    std::string flipped = good;
    // The package starts with the program's own bytes. The script head is 17 bytes long, so byte
    // 100 lies in the padding, where 'e' turns into 'd'; manifest and signature stay untouched.
    flipped[100] ^= 1;
    const std::string former = test::formerFormatPackage(exe, test::testSecretKey());
    const auto key = test::testPublisherKeyHex();
    struct Case {
        std::string name;
        std::string bytes;
        std::string key;
        std::string why;  // part of the refusal
        // With these defaults a package signed as version 5 passes both version checks, so the
        // cases that leave them alone fail for the reason they name.
        std::string current = "4";
        std::string offered = "5";
    };
    // Two version rules apply: the signed version must equal the offered one and must be newer
    // than the running one. 0.9.0 offered as 1.1.0 to a running 1.0.0 breaks both, and the
    // mismatch is what gets reported. 0.9.0 offered as 0.9.0 matches the offer and is refused for
    // not being newer.
    std::vector<Case> cases = {
        {"unsigned", exe, key, "没有找到签名"},
        {"foreign", *foreign, key, "不是本程序发布者签名"},
        {"truncated", good.substr(0, good.size() - 10), key, "没有找到签名"},
        {"byte flipped", flipped, key, "签名不符"},
        {"manifest and tail alone", good.substr(exe.size()), key, "只有签名"},
        {"empty", "", key, "文件为空"},
        {"no publisher key", good, "", "没有配置发布者公钥"},
        {"former format", former, key, "旧格式的更新包，签名不含版本号"},
        {"an older build offered as what it is", signedPackage(exe, "0.9.0"), key,
         "更新包的版本 v0.9.0 不比当前版本 v1.0.0 新，不安装", "1.0.0", "0.9.0"},
        {"the running version again", signedPackage(exe, "1.0.0"), key, "更新包的版本 v1.0.0 不比当前版本 v1.0.0 新",
         "1.0.0", "1.0.0"},
        {"an older build offered as newer", signedPackage(exe, "0.9.0"), key,
         "更新包签名的版本 v0.9.0 与服务器提供的版本 v1.1.0 不符", "1.0.0", "1.1.0"},
        {"a newer build than offered", signedPackage(exe, "6"), key, "更新包签名的版本 v6 与服务器提供的版本 v5 不符"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.current, c.key);
        rig.cloud.servePackage({c.bytes});
        rig.cloud.setVersionDocument(c.offered);
        ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
        // Even the empty and the unsigned package end as "done". The download does not judge the
        // content or the version, so "done" never means that a package may be run.
        ASSERT_EQ(rig.finish().Status, "done");
        auto st = rig.up->ApplyUpdate();
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(hasPrefix(st.errorText(), "更新包校验失败：")) << st.errorText();
        EXPECT_NE(st.errorText().find(c.why), std::string::npos) << st.errorText();
        // Gives a wrongly scheduled quit, due after 50 ms, time to happen before the count is
        // checked.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(rig.startedCount(), 0u);
        EXPECT_EQ(rig.quits, 0);
        // The refused copy does not stay behind.
        size_t files = 0;
        for (auto& e : fs::directory_iterator(rig.folder)) files += e.is_regular_file();
        // The one file left is the download itself. A second one would be the private copy that
        // ApplyUpdate makes to run.
        EXPECT_EQ(files, 1u);
    }

    Rig rig;
    // Applying without a finished download has its own message, without the prefix for a failed
    // check.
    EXPECT_EQ(rig.up->ApplyUpdate().errorText(), "尚未下载完成");
    rig.cloud.servePackage({good});
    rig.cloud.setVersionDocument(" 5 ");
    ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
    auto s = rig.finish();
    ASSERT_EQ(s.Status, "done");
    // Arguments handed over here are added after the profile in the helper's command line, as the
    // comparison below shows.
    rig.up->keepOnRestart({"--serve=4567"});
    ASSERT_TRUE(rig.up->ApplyUpdate().ok());
    ASSERT_EQ(rig.startedCount(), 1u);
    // A fresh private copy of the package runs, not the downloaded file.
    const fs::path ran = rig.started[0].first;
    EXPECT_EQ(ran.parent_path(), rig.folder);
    EXPECT_NE(ran, pathFromUtf8(s.Path));
    // The offered version was " 5 ", and each blank became an underscore in the name. The
    // comparison with the signed "5" still succeeded, so blanks around the offered version do not
    // matter there.
    EXPECT_TRUE(hasPrefix(pathToUtf8(ran.filename()), "晴岚换图助手-v_5_-run")) << pathToUtf8(ran);
    EXPECT_TRUE(hasSuffix(pathToUtf8(ran.filename()), ".exe")) << pathToUtf8(ran);
    EXPECT_EQ(readFile(ran).valueOr(""), good);
    EXPECT_EQ(rig.started[0].second, (std::vector<std::string>{"--update-apply", "/opt/app/晴岚换图助手.exe",
                                                                "--profile=店铺2", "--serve=4567"}));
#ifndef _WIN32
    // lstat does not follow links, so a link in place of the copy would be seen as a link and fail
    // the check for a regular file.
    struct stat st;
    ASSERT_EQ(::lstat(ran.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    // Waits up to two seconds, because the quit follows ApplyUpdate after a delay.
    for (int i = 0; i < 200 && rig.quits == 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.quits, 1);

    // The progress state still says "done", so the file has to be looked for again at each
    // ApplyUpdate; the state alone does not prove that it is there.
    fs::remove(pathFromUtf8(s.Path));
    auto gone = rig.up->ApplyUpdate();
    EXPECT_TRUE(hasPrefix(gone.errorText(), "更新包不存在：")) << gone.errorText();
}

#ifndef _WIN32
// The downloaded file is swapped for an unsigned script the moment after the
// check: what runs is still the checked package. (The package is a shell
// script.)
TEST(UpdateApply, WhatRunsIsTheCopyThatWasChecked) {
    Rig rig;
    const auto marker = rig.home.root() / "ran.txt";
    auto script = [&](const std::string& word) {
        // The exit matters: the signature is appended behind the script, and the shell must stop
        // before it reaches those bytes.
        return "#!/bin/sh\nprintf " + word + " > '" + marker.string() + "'\nexit 0\n";
    };
    const std::string good = signedPackage(script("signed"), "5");
    rig.cloud.servePackage({good});
    rig.cloud.setVersionDocument("5");
    ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
    auto s = rig.finish();
    ASSERT_EQ(s.Status, "done") << s.Err;
    // The hook runs inside the helper's start, when the check has passed and nothing runs yet.
    // That is the moment in which a swapped file would be executed if the download itself were
    // started.
    rig.onStart = [&](const fs::path& exe, const std::vector<std::string>& args) -> Status {
        NIMBRA_CHECK(writeFileAtomic(s.Path, script("unsigned"), FileAccess::Executable));
        return platform::startDetached(exe, args);
    };
    ASSERT_TRUE(rig.up->ApplyUpdate().ok());
    // The script runs as a detached process, so its output can appear after ApplyUpdate has
    // returned.
    ASSERT_TRUE(test::eventually([&] { return !test::slurp(marker).empty(); }));
    EXPECT_EQ(test::slurp(marker), "signed");
    EXPECT_EQ(test::slurp(s.Path), script("unsigned")) << "the swap took place";
}
#else
// The downloaded file is swapped for an unsigned program the moment after the
// check: what runs is still the checked package. The program is the update
// probe, which records the file it runs from.
TEST(UpdateApply, WhatRunsIsTheCopyThatWasChecked) {
    Rig rig;
    const auto records = rig.home.root() / "records.jsonl";
    const std::string probe = test::slurp(NIMBRA_UPDATE_PROBE);
    ASSERT_FALSE(probe.empty());
    // The appended word makes the signed and the swapped program differ in content. Windows
    // ignores bytes after the end of an executable's image, so the probe still runs with them and
    // with the signature behind it.
    const std::string good = signedPackage(probe + "signed", "5");
    rig.cloud.servePackage({good});
    rig.cloud.setVersionDocument("5");
    ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
    auto s = rig.finish();
    ASSERT_EQ(s.Status, "done") << s.Err;
    ::setenv("NIMBRA_PROBE_OUT", pathToUtf8(records).c_str(), 1);
    rig.onStart = [&](const fs::path& exe, const std::vector<std::string>&) -> Status {
        NIMBRA_CHECK(writeFileAtomic(pathFromUtf8(s.Path), probe + "unsigned", FileAccess::Executable));
        // Started without the helper's arguments: it only records where it runs from.
        return platform::startDetached(exe, {});
    };
    ASSERT_TRUE(rig.up->ApplyUpdate().ok());
    ASSERT_TRUE(test::eventually([&] { return !test::slurp(records).empty(); }));
    ::unsetenv("NIMBRA_PROBE_OUT");
    auto rec = json::parse(test::slurp(records));
    const auto ran = pathFromUtf8(rec["exe"].get<std::string>());
    EXPECT_EQ(fs::absolute(ran.parent_path()), fs::absolute(rig.folder));
    EXPECT_NE(pathToUtf8(ran.filename()), s.FileName);
    // The probe reported its own path, so this compares the file that really ran, signature
    // included, with the package that was checked.
    EXPECT_EQ(test::slurp(ran), good);
    EXPECT_EQ(test::slurp(pathFromUtf8(s.Path)), probe + "unsigned") << "the swap took place";
}
#endif

// The automatic check downloads, asks once per version, and asks again only
// for another version.
TEST(UpdateAutoCheck, AsksOncePerVersion) {
    Rig rig;
    rig.cloud.servePackage({signedPackage("new program", "5")});
    rig.cloud.setVersionDocument("5");
    // The result is the version the user was last asked about. The caller passes it into the next
    // check, and that is how a repeated question is avoided.
    std::string last = rig.up->runUpdateCheck("");
    EXPECT_EQ(last, "5");
    ASSERT_EQ(rig.asked.size(), 1u);
    EXPECT_EQ(rig.asked[0], "新版本已下载完成，是否立即重启更新？\n更新过程软件会自动关闭并重新打开。");
    EXPECT_EQ(rig.startedCount(), 0u);  // answered No

    EXPECT_EQ(rig.up->runUpdateCheck(last), "5");
    EXPECT_EQ(rig.asked.size(), 1u);
    // The skipped check saves the download as well as the question: the count is still the one
    // from the first round.
    EXPECT_EQ(rig.cloud.count(kPkgPath), 1u);

    // The package has to be signed anew as 6, because the Yes below leads to the install, which
    // refuses a package whose signed version differs from the offered one.
    rig.cloud.servePackage({signedPackage("new program", "6")});
    rig.cloud.setVersionDocument("6");
    rig.answer = true;
    EXPECT_EQ(rig.up->runUpdateCheck(last), "6");
    EXPECT_EQ(rig.asked.size(), 2u);
    EXPECT_EQ(rig.startedCount(), 1u);  // Yes installs
    for (int i = 0; i < 200 && rig.quits == 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.quits, 1);

    // Up to date (the fake names the build's own version): nothing is downloaded or asked.
    Rig same(settings::appVersion());
    EXPECT_EQ(same.up->runUpdateCheck(""), "");
    EXPECT_EQ(same.cloud.count(kPkgPath), 0u);
    EXPECT_TRUE(same.asked.empty());
}

#ifndef _WIN32
// A link planted at the package's path once the download has begun is
// replaced, never written through. (POSIX links and folder modes; Wine 8
// makes no symbolic links.)
TEST(UpdateDownload, ALinkPlantedAtThePackagePathIsNotFollowed) {
    Rig rig;
    const auto victim = rig.home.root() / "victim.txt";
    std::ofstream(victim) << "keep me";
    const std::string pkg = signedPackage("program", "5");
    const auto planted = rig.folder / updatePackageName("5");
    std::atomic<bool> linked{false};
    // The link is planted while the request is being answered: the updater has prepared its folder
    // by then but has not received a byte of the package.
    rig.cloud.route("GET", "/pkg/planted", [&](const httplib::Request&, httplib::Response& res) {
        std::error_code ec;
        // The error code form is used so that a failure does not throw inside the server's
        // handler; it is passed on through the flag instead.
        fs::create_symlink(victim, planted, ec);
        linked = !ec;
        res.set_content(pkg, "application/octet-stream");
    });
    rig.cloud.setVersionDocument("5", "", rig.cloud.url() + "/pkg/planted");
    ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
    auto s = rig.finish();
    // Without a planted link the checks below would pass and prove nothing, so this comes first.
    ASSERT_TRUE(linked);
    ASSERT_EQ(s.Status, "done") << s.Err;
    EXPECT_EQ(test::slurp(victim), "keep me");
    // symlink_status looks at the path itself. A plain status would follow a link and report the
    // regular file behind it.
    EXPECT_EQ(fs::symlink_status(planted).type(), fs::file_type::regular);
    EXPECT_EQ(test::slurp(planted), pkg);
}

// The update folder is used only when it is a folder of this user that no one
// else can reach; any other is refused, not repaired.
TEST(UpdateFolder, OnlyAPrivateFolderOfOurOwnIsUsed) {
    struct Case {
        std::string name;
        std::function<bool(const fs::path& folder)> arrange;  // false: cannot be arranged here
        std::string why;
    };
    // Sets the mode explicitly after the folder is made, so the umask has no influence on what the
    // case tests.
    auto mode = [](fs::perms p) {
        return [p](const fs::path& folder) {
            fs::create_directories(folder);
            fs::permissions(folder, p);
            return true;
        };
    };
    using fs::perms;
    std::vector<Case> cases = {
        {"open to all", mode(perms::all), "的权限为 0777，其他用户也能访问"},
        {"group may read", mode(perms::owner_all | perms::group_read | perms::group_exec), "的权限为 0750"},
        {"others may pass", mode(perms::owner_all | perms::others_exec), "的权限为 0701"},
        {"a link to a private folder",
         [](const fs::path& folder) {
             auto real = folder.parent_path() / "elsewhere";
             fs::create_directories(real);
             // The target is private and owned by the user, so the link itself is the only thing
             // left to refuse.
             fs::permissions(real, perms::owner_all);
             fs::create_directory_symlink(real, folder);
             return true;
         },
         "是一个链接，不是本人的文件夹"},
        {"another user's",
         [](const fs::path& folder) {
             // Giving a folder away needs the privilege to do so.
             fs::create_directories(folder);
             // Private before it is given away, so that the owner, and not the mode, is the reason
             // for the refusal.
             fs::permissions(folder, perms::owner_all);
             return ::chown(folder.c_str(), 65534, 65534) == 0;
         },
         "不属于当前用户"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        fs::create_directories(rig.folder.parent_path());
        if (!c.arrange(rig.folder)) {
            std::cout << "note: case \"" << c.name << "\" cannot be arranged without privileges\n";
            continue;
        }
        rig.cloud.servePackage({signedPackage("program", "5")});
        rig.cloud.setVersionDocument("5");
        // The start succeeds because the folder is examined by the download that follows it, so
        // the refusal is read from the progress state.
        ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
        auto s = rig.finish();
        ASSERT_EQ(s.Status, "error");
        EXPECT_TRUE(hasPrefix(s.Err, "更新文件夹不可用：" + rig.folder.string())) << s.Err;
        EXPECT_NE(s.Err.find(c.why), std::string::npos) << s.Err;
        EXPECT_TRUE(hasSuffix(s.Err, "，请删除该文件夹后重试")) << s.Err;
        EXPECT_EQ(rig.cloud.count(kPkgPath), 0u) << "nothing is downloaded into it";
        auto open = rig.up->OpenUpdateFolder();
        ASSERT_FALSE(open.ok());
        // Opening the folder goes through the same test and gives the same text, so an unusable
        // folder is not shown to the user either.
        EXPECT_EQ(open.errorText(), s.Err);
    }

    // A folder opened to others after the download: nothing is started.
    Rig rig;
    rig.cloud.servePackage({signedPackage("program", "5")});
    rig.cloud.setVersionDocument("5");
    ASSERT_TRUE(rig.up->StartUpdateDownload().ok());
    ASSERT_EQ(rig.finish().Status, "done");
    // The folder was private during the download. ApplyUpdate has to examine it again, since its
    // permissions can change between the two steps.
    fs::permissions(rig.folder, perms::all);
    auto st = rig.up->ApplyUpdate();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.errorText().find("其他用户也能访问"), std::string::npos) << st.errorText();
    EXPECT_EQ(rig.startedCount(), 0u);
}

#endif

}  // namespace
}  // namespace nimbra
