// The cloud client against the fake cloud service on loopback: login
// session and its file, the error rules of the call path, the relay
// configuration cache and the points operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../support/testutil.h"
#include "app/app.h"
#include "app/operations.h"
#include "account/cloud.h"
#include "platform/files.h"
#include "common/strings.h"
#include "log/debuglog.h"
#include "fake_cloud.h"
#include "local_server.h"
#include "platform/platform.h"

using namespace nimbra;
using fakes::FakeCloud;
using Failure = FakeCloud::Failure;

namespace {

// Drives the cloud client in process against a fake HTTP service and checks both the returned
// values and the requests the service recorded. A fixture starts the service, points the client at
// it through the environment and builds an App; points, balance and configuration calls then need
// a login first. Login leaves state in three places: the session in memory, the session file, and
// a relay configuration cached with a timestamp. The tests disturb these from outside, by
// scripting failures, rewriting the file or shifting the timestamp, and check what the next call
// does.
constexpr const char* kLogin = "/api/v1/auth/login";
constexpr const char* kConfig = "/api/v1/worker/ai-config";
constexpr const char* kCheck = "/api/v1/gen/points/check";
constexpr const char* kDeduct = "/api/v1/gen/points/deduct";
constexpr const char* kBalance = "/api/v1/ai/balance";

// Each test gets its own home, service and App, so no login or cache carries over. shop1 is an
// ordinary account with 100 points and no concurrency limit; boss is an administrator limited to
// 8.
class CloudTest : public testing::Test {
protected:
    void SetUp() override {
        // The service must be up before its address goes into the environment, and both variables
        // are set before the App is built, so that nothing it does on construction can use another
        // address.
        ASSERT_TRUE(cloud.start());
        ::setenv("NIMBRA_CLOUD_URL", cloud.url().c_str(), 1);
        // Proxy detection may probe; keep every request on loopback.
        ::setenv("NIMBRA_CONNECTIVITY_URL", FakeCloud::closedPortURL().c_str(), 1);
        fs::create_directories(dbgLogPath().parent_path());
        // The log may already hold lines, so its present size is remembered and log() returns only
        // what follows. A missing log reads as empty and gives 0.
        logStart = fileText(dbgLogPath()).size();
        cloud.addAccount("shop1", "pw1", 100);
        cloud.addAccount({.username = "boss", .password = "pw2", .points = 0, .isAdmin = true, .concLimit = 8});
        cloud.setRelays({{"主线路", "http://127.0.0.1:9/v1", "sk-one"}, {"备用", "http://127.0.0.1:10/v1", "sk-two"}});
        cloud.setImageOptions("gpt-image-2", "", "high", "");
        app = std::make_unique<App>("default");
    }

    static std::string fileText(const fs::path& p) {
        auto t = readFile(p);
        return t.ok() ? *t : std::string();
    }
    // Diagnostic lines written by this test.
    std::string log() const { return fileText(dbgLogPath()).substr(logStart); }
    // Makes the cached configuration look older by moving its timestamp, in nanoseconds, into the
    // past, so no test has to wait a minute. A negative value moves it into the future. The cache
    // must already be filled for the result to mean anything.
    void ageCache(std::chrono::seconds by) {
        std::lock_guard lk(app->cloud.aiCfgMu);
        app->cloud.aiCfgAt -= std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }
    // Must match the relays and image options set in SetUp(), in the same order, because the tests
    // compare whole configurations.
    CloudAIConfig expectedConfig() const {
        return CloudAIConfig{{{"主线路", "http://127.0.0.1:9/v1", "sk-one"}, {"备用", "http://127.0.0.1:10/v1", "sk-two"}},
                             "gpt-image-2",
                             "",
                             "high",
                             ""};
    }

    // Members are destroyed in reverse order: the App goes first, while the service it talks to
    // and the home holding its files still exist.
    test::TempHome home;
    FakeCloud cloud;
    std::unique_ptr<App> app;
    size_t logStart = 0;
};

}  // namespace

TEST_F(CloudTest, LoginThenBalanceAndPointsAtOnce) {
    auto s = Login(app->cloud, "shop1", "pw1");
    ASSERT_TRUE(s.ok()) << s.errorText();
    EXPECT_EQ(s->Username, "shop1");
    EXPECT_TRUE(s->Token.empty());
    // The session handed to the caller has its token blanked, while the copy held in the backend
    // keeps it for later calls.
    EXPECT_FALSE(currentToken(app->cloud).empty());

    auto login = cloud.requests(kLogin);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].body, R"({"password":"pw1","username":"shop1"})");
    EXPECT_EQ(login[0].header("Content-Type"), "application/json");
    EXPECT_EQ(login[0].header("Authorization"), "");
    EXPECT_EQ(cloud.count(kConfig), 1u);  // fetched at login

    auto b = Balance(app->cloud);
    ASSERT_TRUE(b.ok()) << b.errorText();
    EXPECT_TRUE(b->IsLedger);
    EXPECT_EQ(b->Points, 100);
    EXPECT_EQ(b->PointsPerImage, 10);

    ASSERT_TRUE(CheckPoints(app->cloud, 3).ok());
    auto check = cloud.requests(kCheck);
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].body, R"({"count":3})");
    // Each login may add a token, so back() picks the newest one, which the client must be using.
    EXPECT_EQ(check[0].header("Authorization"), "Bearer " + cloud.tokensOf("shop1").back());
    EXPECT_EQ(check[0].header("Content-Type"), "application/json");
    // At 10 points an image, 11 images need 110. The text still reports 100 left because the check
    // for 3 images above reserved nothing; only the deduction below takes 30 and leaves 70.
    EXPECT_EQ(CheckPoints(app->cloud, 11).errorText(), "积分不足：剩余 100 分，需要 110 分");

    ASSERT_TRUE(DeductPoints(app->cloud, 3).ok());
    EXPECT_EQ(cloud.points("shop1"), 70);
    b = Balance(app->cloud);
    EXPECT_EQ(b->Points, 70);
    EXPECT_EQ(b->TotalImages, 3);
    EXPECT_EQ(b->TotalSpent, 30);
    EXPECT_TRUE(cloud.requests(kBalance)[0].body.empty());

    // The administrator sees the relay's balance.
    ASSERT_TRUE(Login(app->cloud, "boss", "pw2").ok());
    // For an administrator the answer is not a ledger: the amount is in Balance with a Unit, and
    // the points fields are not what counts.
    b = Balance(app->cloud);
    EXPECT_FALSE(b->IsLedger);
    EXPECT_EQ(b->Balance, 12.5);
    EXPECT_EQ(b->Unit, "USD");
    EXPECT_EQ(EffectiveConcurrency(app->cloud), 8);

    // The token stays in the backend: protected on disk, absent from the log.
    auto file = fileText(sessionPath());
    // The file now holds the login of boss, which replaced that of shop1, so neither account's
    // token may be readable in it.
    for (const auto& t : cloud.tokensOf("shop1")) EXPECT_EQ(file.find(t), std::string::npos);
    for (const auto& t : cloud.tokensOf("boss")) {
        EXPECT_EQ(file.find(t), std::string::npos);
        EXPECT_EQ(fileText(dbgLogPath()).find(t), std::string::npos);
    }
#ifndef _WIN32  // Windows: the folder's inherited access, no modes
    struct stat st{};
    ASSERT_EQ(::stat(sessionPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    auto onDisk = json::parse(file);
    EXPECT_EQ(onDisk["username"], "boss");
    EXPECT_EQ(file.substr(0, 4), "{\n  ");
}

TEST_F(CloudTest, RestartKeepsTheLoginForEveryProfile) {
    ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok());
    std::string token = currentToken(app->cloud);

    // The login is stored once for all profiles, so an App opened under another profile name finds
    // the same session file.
    for (const char* profile : {"default", "店铺2"}) {
        App again(profile);
        // Known on disk only: the points operations need the page's Session first.
        EXPECT_EQ(currentToken(again.cloud), "");
        EXPECT_EQ(Balance(again.cloud).errorText(), "请先登录");
        EXPECT_EQ(currentAIConfig(again.cloud).errorText(), "请先登录");
        auto s = Session(again.cloud);
        ASSERT_TRUE(s.ok()) << s.errorText();
        EXPECT_EQ(s->Username, "shop1");
        EXPECT_TRUE(s->Token.empty());
        // The token read back equals the one from the login, so its protected form on disk can be
        // reversed by a later App.
        EXPECT_EQ(currentToken(again.cloud), token);
        EXPECT_TRUE(Balance(again.cloud).ok());
    }

    // An older file with the plain token is still accepted.
    ojson plain{{"username", "shop1"}, {"isAdmin", false}, {"token", token}, {"maxConc", 3}, {"concLimit", 0}};
    ASSERT_TRUE(writeFileAtomic(sessionPath(), plain.dump(2)).ok());
    App old("default");
    // currentSession() is the backend's view and keeps the token, unlike Session(), which blanks
    // it for the page.
    auto s = currentSession(old.cloud);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->Token, token);
    EXPECT_EQ(s->MaxConc, 3);
    EXPECT_TRUE(CheckPoints(old.cloud, 1).ok());

    // A file without a usable token is no login.
    for (std::string bad : {R"({"username":"shop1","token":""})", R"({"username":"shop1","token":7})", "not json", ""}) {
        ASSERT_TRUE(writeFileAtomic(sessionPath(), bad).ok());
        App fresh("default");
        EXPECT_EQ(Session(fresh.cloud).errorText(), "未登录") << bad;
        EXPECT_EQ(EffectiveConcurrency(fresh.cloud), 500);
    }
}

TEST_F(CloudTest, BadLoginAnswers) {
    struct Case {
        const char* what;
        Failure answer;
        std::string want;
    };
    // A missing token, an empty token, an empty body and a null body share one message, since in
    // each the login has no token. A field of the wrong type is named instead, and an answer that
    // is not an object gets its own text.
    std::vector<Case> cases = {
        {"token missing", Failure::raw(200, "application/json", R"({"username":"shop1","concLimit":8})"),
         "登录失败：未返回 token"},
        {"token empty", Failure::raw(200, "application/json", R"({"username":"shop1","token":""})"),
         "登录失败：未返回 token"},
        {"empty body", Failure::raw(200, "application/json", ""), "登录失败：未返回 token"},
        {"null body", Failure::raw(200, "application/json", "null"), "登录失败：未返回 token"},
        {"wrong password", Failure::error(401, "用户名或密码错误"), "用户名或密码错误"},
        {"token of the wrong type", Failure::raw(200, "application/json", R"({"token":12345})"),
         "云服务器返回的数据格式错误：\"token\" 应为文本"},
        {"concLimit of the wrong type", Failure::raw(200, "application/json", R"({"token":"t","concLimit":"8"})"),
         "云服务器返回的数据格式错误：\"concLimit\" 应为整数"},
        {"an array", Failure::raw(200, "application/json", "[1,2]"), "云服务器返回的数据格式错误：应为 JSON 对象"},
    };
    for (const auto& c : cases) {
        // The scripted answer is used up by one login request, so it has to be set again for each
        // case. The credentials are correct throughout; only the answer decides the outcome.
        cloud.failNext(c.answer, kLogin);
        auto s = Login(app->cloud, "shop1", "pw1");
        EXPECT_EQ(s.errorText(), c.want) << c.what;
        EXPECT_EQ(currentToken(app->cloud), "") << c.what;
        EXPECT_FALSE(fs::exists(sessionPath())) << c.what;
    }
    // The configuration is fetched only after a login has been accepted, so none of these attempts
    // may have asked for it.
    EXPECT_EQ(cloud.count(kConfig), 0u);

    // Not JSON at all: a clear text, no crash.
    cloud.failNext(Failure::raw(200, "text/html", "<html><body>gateway</body></html>"), kLogin);
    auto s = Login(app->cloud, "shop1", "pw1");
    EXPECT_TRUE(hasPrefix(s.errorText(), "云服务器返回的数据无法解析：")) << s.errorText();
    EXPECT_EQ(Session(app->cloud).errorText(), "未登录");

    // A failed login leaves an existing login and its file alone.
    ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok());
    auto before = fileText(sessionPath());
    // The new session must replace the old one only on success. Clearing memory or the file before
    // the answer arrives would log shop1 out because of someone else's mistyped password.
    EXPECT_EQ(Login(app->cloud, "boss", "nope").errorText(), "用户名或密码错误");
    EXPECT_EQ(Session(app->cloud)->Username, "shop1");
    EXPECT_EQ(fileText(sessionPath()), before);
}

TEST_F(CloudTest, ErrorTable) {
    ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok());
    struct Case {
        const char* what;
        Failure answer;
        std::string want;
    };
    // The text is chosen in steps: a non-blank string in the error field, trimmed; else the whole
    // body, trimmed; else the bare status code. So {"error":5} is shown as it came, and a 502
    // holding only white space gives HTTP 502.
    std::vector<Case> cases = {
        {"error field, trimmed", Failure::error(402, "  积分不足，请充值 \n"), "积分不足，请充值"},
        {"blank error field: the body", Failure::raw(400, "application/json", R"( {"error":"  "} )"),
         R"({"error":"  "})"},
        {"error of another type: the body", Failure::raw(400, "application/json", R"({"error":5})"), R"({"error":5})"},
        {"plain text body", Failure::raw(404, "text/plain", "\n  no such route  \n"), "no such route"},
        {"HTML 500", Failure::html500(),
         "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
         "<body><h1>Internal Server Error</h1><p>upstream failed</p></body></html>"},
        {"empty 503", Failure::empty503(), "云服务器返回 HTTP 503"},
        {"blank 502", Failure::raw(502, "text/plain", " \n\t "), "云服务器返回 HTTP 502"},
        {"redirect status is no success", Failure::raw(304, "", ""), "云服务器返回 HTTP 304"},
    };
    for (const auto& c : cases) {
        // The login above is needed because CheckPoints() refuses without a session and would
        // never reach the scripted answer. None of these statuses is a 401, so the session lasts
        // through the loop.
        cloud.failNext(c.answer, kCheck);
        EXPECT_EQ(CheckPoints(app->cloud, 1).errorText(), c.want) << c.what;
    }

    // 2xx: an empty body leaves the record untouched; a wrong type is named.
    cloud.failNext(Failure::raw(200, "", ""), kBalance);
    auto b = Balance(app->cloud);
    ASSERT_TRUE(b.ok());
    // An empty 2xx body is a success that fills in nothing, so the result equals a
    // default-constructed record.
    EXPECT_EQ(*b, BalanceInfo{});
    cloud.failNext(Failure::raw(201, "application/json", R"({"ok":true,"points":"many"})"), kBalance);
    EXPECT_EQ(Balance(app->cloud).errorText(), "云服务器返回的数据格式错误：\"points\" 应为数字");
    cloud.failNext(Failure::raw(200, "application/json", "{\"ok\":true,"), kBalance);
    EXPECT_TRUE(hasPrefix(Balance(app->cloud).errorText(), "云服务器返回的数据无法解析：")) << Balance(app->cloud).errorText();

    // A refused token ends the login: the service's text, no held session,
    // and no session file claiming a login at the next start.
    ASSERT_TRUE(std::filesystem::exists(sessionPath()));
    cloud.revokeTokens("shop1");
    // The first call after the revocation shows the service's own text and drops the session.
    // Later calls stop earlier, in the client, with the plain request to log in.
    EXPECT_EQ(Balance(app->cloud).errorText(), "登录已失效，请重新登录");
    EXPECT_TRUE(currentToken(app->cloud).empty());
    EXPECT_FALSE(std::filesystem::exists(sessionPath()));
    EXPECT_EQ(Session(app->cloud).errorText(), "未登录");
    EXPECT_EQ(CheckPoints(app->cloud, 1).errorText(), "请先登录");
    ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok());

    // No answer at all: refused connection and time-out keep their words.
    cloud.failNext(Failure::slow(std::chrono::seconds(5)), kBalance);
    // The service holds its answer for 5 seconds and the call gives up after 300 ms, so the
    // time-out comes first without slowing the test.
    auto st = cloudCall(app->cloud, "GET", kBalance, "x", std::nullopt, {}, std::chrono::milliseconds(300));
    EXPECT_TRUE(hasPrefix(st.errorText(), "无法连接云服务器：")) << st.errorText();
    EXPECT_NE(toLowerASCII(st.errorText()).find("timeout"), std::string::npos) << st.errorText();

    ::setenv("NIMBRA_CLOUD_URL", FakeCloud::closedPortURL().c_str(), 1);
    // The App was built with the old address, yet this call goes to the closed port: the client
    // reads the variable when it calls, not once at construction.
    auto e = CheckPoints(app->cloud, 1).errorText();
    EXPECT_TRUE(hasPrefix(e, "无法连接云服务器：")) << e;
    EXPECT_NE(toLowerASCII(e).find("refused"), std::string::npos) << e;
}

TEST_F(CloudTest, OversizedAnswersStayBounded) {
    ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok());
    // Reads the process's peak resident memory in KiB from the Linux status file. The peak never
    // falls when memory is freed, so a large buffer held for a moment still shows. Without that
    // file the result is 0.
    auto peakKiB = [] {
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line))
            if (hasPrefix(line, "VmHWM:")) return std::stol(line.substr(6));
        return 0L;
    };
    long before = peakKiB();
    // 300u << 20 is 300 MiB, far over the 8 MiB that the client accepts for an answer it has to
    // parse.
    cloud.failNext(Failure::huge(300u << 20), kBalance);
    auto b = Balance(app->cloud);
    EXPECT_EQ(b.errorText(), "云服务器返回的数据超过 8 MiB，无法解析");

    cloud.failNext(Failure::huge(300u << 20, 500), kCheck);
    auto e = CheckPoints(app->cloud, 1).errorText();
    // An error body is cut rather than refused: at most 64 KiB of text plus the ellipsis, which
    // takes 3 bytes in UTF-8, so 65539 bytes in all.
    EXPECT_LE(e.size(), (64u << 10) + 3);
    EXPECT_TRUE(hasSuffix(e, "…"));
    // Deep nesting just under the cap is no crash either.
    cloud.failNext(Failure::raw(200, "application/json", std::string(4u << 20, '[') + std::string(4u << 20, ']')),
                   kBalance);
    // The body passes the size limit, so the depth check must refuse it before a recursive parser
    // or destructor could exhaust the stack.
    EXPECT_EQ(Balance(app->cloud).errorText(), "云服务器返回的数据格式错误：嵌套层数过多");
    cloud.failNext(Failure::raw(200, "application/json", R"({"ok":true,"unit":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)"
                                                         R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"),
                   kBalance);
    EXPECT_TRUE(Balance(app->cloud).ok());  // brackets inside a text are no nesting
    // Grows a flat list to just below the size limit. The 11-byte start plus 2796197 entries of 3
    // bytes gives 8388602, and the 4-byte end makes 8388606, 2 bytes under 8 MiB. The entry count
    // must therefore be what gets it refused, as millions of tiny objects take far more memory
    // than their text.
    std::string wide = R"({"relays":[)";
    while (wide.size() < (8u << 20) - 8) wide += "{},";
    cloud.failNext(Failure::raw(200, "application/json", wide + "{}]}"), kConfig);
    EXPECT_EQ(refreshAIConfig(app->cloud).errorText(), "云服务器返回的数据格式错误：条目过多");

    // Reading 300 MB whole would raise the peak by that much.
    EXPECT_LT(peakKiB() - before, 100 * 1024);
}

TEST_F(CloudTest, ConcurrentCallsWithinAMinuteShareTheLoginFetch) {
    ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok());
    ASSERT_EQ(cloud.count(kConfig), 1u);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 200; i++)
        threads.emplace_back([&] {
            // Runs on many threads at once, so the counter is atomic and the threads only count;
            // the checks are made on the main thread after the joins.
            auto c = currentAIConfig(app->cloud);
            if (c.ok() && *c == expectedConfig()) good++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 200);
    // Still the single request made by the login: 200 callers were served from the cache.
    EXPECT_EQ(cloud.count(kConfig), 1u);

    // Stale: the concurrent callers wait for one refresh and share it.
    ageCache(std::chrono::seconds(61));
    // The threads have been joined, so they can be destroyed here; clearing the vector while one
    // was still joinable would end the process.
    threads.clear();
    for (int i = 0; i < 50; i++) threads.emplace_back([&] { (void)currentAIConfig(app->cloud); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(cloud.count(kConfig), 2u);

    // A wall clock that went backwards does not keep the cache fresh forever.
    ageCache(std::chrono::seconds(-3600));
    ASSERT_TRUE(currentAIConfig(app->cloud).ok());
    EXPECT_EQ(cloud.count(kConfig), 3u);
}

TEST_F(CloudTest, FailedRefreshFallsBackToTheCacheAndRetries) {
    ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok());
    // With no relays the service's answer counts as a failure, while the configuration from the
    // login stays in the cache to fall back on.
    cloud.setRelays({});
    ageCache(std::chrono::seconds(61));
    // n starts at 2 because the login made the first request. A failed refresh must not renew the
    // timestamp, or the second round would be served from the cache and the count would stay at 2.
    for (size_t n = 2; n <= 3; n++) {  // every call retries while stale
        auto c = currentAIConfig(app->cloud);
        ASSERT_TRUE(c.ok()) << c.errorText();
        EXPECT_EQ(*c, expectedConfig());
        EXPECT_EQ(cloud.count(kConfig), n);
    }
    EXPECT_NE(log().find("[cloud] 刷新 AI 配置失败（回退缓存）：管理员尚未配置生图中转站\n"), std::string::npos) << log();

    // A configuration of the wrong shape is a failed refresh too.
    cloud.failNext(Failure::raw(200, "application/json", R"({"relays":[{"name":"x","baseUrl":42}]})"), kConfig);
    EXPECT_EQ(*currentAIConfig(app->cloud), expectedConfig());
    EXPECT_NE(log().find("刷新 AI 配置失败（回退缓存）：云服务器返回的数据格式错误：\"relays[0].baseUrl\" 应为文本"),
              std::string::npos)
        << log();
    cloud.failNext(Failure::html500(), kConfig);
    EXPECT_EQ(*currentAIConfig(app->cloud), expectedConfig());

    // Recovery: the new configuration, then fresh again (no request).
    cloud.setRelays({{"新线路", "http://127.0.0.1:11/v1", "sk-new"}});
    // The timestamp is still stale from the start of the test, so this call refreshes without
    // another ageCache(). Its success renews the timestamp, which is why the next call sends
    // nothing.
    auto c = currentAIConfig(app->cloud);
    ASSERT_EQ(c->Relays.size(), 1u);
    EXPECT_EQ(c->Relays[0].APIKey, "sk-new");
    size_t n = cloud.count(kConfig);
    (void)currentAIConfig(app->cloud);
    EXPECT_EQ(cloud.count(kConfig), n);

    // Keys never reach the diagnostic log.
    EXPECT_EQ(log().find("sk-"), std::string::npos);
}

TEST_F(CloudTest, NoRelaysAtLoginAndNothingCached) {
    cloud.setRelays({});
    // A missing configuration does not fail the login; it is logged and fetched again when it is
    // needed.
    ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok());
    EXPECT_NE(log().find("[cloud] 登录成功但拉取 AI 配置失败（生图时会再试）：管理员尚未配置生图中转站\n"),
              std::string::npos)
        << log();
    // With nothing cached the failure reaches the caller. currentAIConfig() adds the advice to try
    // again later, while refreshAIConfig() gives the bare reason.
    EXPECT_EQ(currentAIConfig(app->cloud).errorText(), "管理员尚未配置生图中转站，请稍后重试");
    EXPECT_EQ(refreshAIConfig(app->cloud).errorText(), "管理员尚未配置生图中转站");
    cloud.failNext(Failure::empty503(), kConfig);
    EXPECT_EQ(refreshAIConfig(app->cloud).errorText(), "云服务器返回 HTTP 503");
    cloud.setRelays({{"r", "http://127.0.0.1:9/v1", "k"}});
    EXPECT_TRUE(currentAIConfig(app->cloud).ok());
}

TEST_F(CloudTest, LogoutDropsEverything) {
    EXPECT_EQ(refreshAIConfig(app->cloud).errorText(), "未登录");
    ASSERT_TRUE(Login(app->cloud, "boss", "pw2").ok());
    ASSERT_TRUE(currentAIConfig(app->cloud).ok());
    Logout(app->cloud);
    EXPECT_FALSE(std::filesystem::exists(sessionPath()));
    {
        // The cache fields are shared with the calls that refresh them, so they are read under
        // their mutex. Pointer and timestamp must be reset together.
        std::lock_guard lk(app->cloud.aiCfgMu);
        EXPECT_EQ(app->cloud.aiCfg, nullptr);
        EXPECT_EQ(app->cloud.aiCfgAt, 0);
    }
    EXPECT_EQ(currentAIConfig(app->cloud).errorText(), "请先登录");
    EXPECT_EQ(CheckPoints(app->cloud, 1).errorText(), "请先登录");
    EXPECT_EQ(DeductPoints(app->cloud, 1).errorText(), "请先登录");
    EXPECT_EQ(Balance(app->cloud).errorText(), "请先登录");
    EXPECT_EQ(refreshAIConfig(app->cloud).errorText(), "未登录");
    EXPECT_EQ(Session(app->cloud).errorText(), "未登录");
    EXPECT_EQ(EffectiveConcurrency(app->cloud), 500);
    Logout(app->cloud);  // never fails, also when logged out
    size_t sent = cloud.requests().size();
    // The refused calls before the login and after the logout are not in this count either: they
    // end in the client for want of a session, and the call after the login was served from the
    // cache.
    EXPECT_EQ(sent, 2u);  // login and its configuration; the service is not told about the logout
}

TEST_F(CloudTest, LateAIConfigOfAnEndedSessionIsNotKept) {
    struct Case {
        const char* what;
        bool otherLogin;
    } cases[] = {{"logout", false}, {"login as someone else", true}};
    for (const auto& k : cases) {
        ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok()) << k.what;
        size_t before = cloud.count(kConfig);
        // Only the next configuration request is held, for 1.5 seconds. It is used up by the
        // background refresh, so the login of boss further down gets its own configuration at
        // once.
        cloud.failNext(Failure::slow(std::chrono::milliseconds(1500)), kConfig);
        // std::launch::async forces a separate thread; a deferred call would not start until
        // get(), after the session had already ended.
        auto late = std::async(std::launch::async, [&] { return refreshAIConfig(app->cloud); });
        // The request is at the service (held there) before the session ends.
        for (int i = 0; i < 500 && cloud.count(kConfig) == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(cloud.count(kConfig), before + 1) << k.what;
        Logout(app->cloud);
        // Stays null for the plain logout and holds the configuration of boss in the other case,
        // so one comparison at the end serves both.
        std::shared_ptr<const CloudAIConfig> kept;
        if (k.otherLogin) {
            ASSERT_TRUE(Login(app->cloud, "boss", "pw2").ok()) << k.what;
            // This lock ends with the block, before late.get() waits for the refresh, which may
            // need the same mutex to finish.
            std::lock_guard lk(app->cloud.aiCfgMu);
            kept = app->cloud.aiCfg;
            ASSERT_NE(kept, nullptr) << k.what;
        }
        // Being logged in again is not enough: the answer was asked for under the session of
        // shop1, so it is refused even while boss is logged in.
        EXPECT_EQ(late.get().errorText(), "未登录") << k.what;
        std::lock_guard lk(app->cloud.aiCfgMu);
        EXPECT_EQ(app->cloud.aiCfg, kept) << k.what;  // the late answer replaced nothing
        if (!k.otherLogin) {
            EXPECT_EQ(app->cloud.aiCfgAt, 0) << k.what;
        }
    }
}

TEST_F(CloudTest, RedirectsCarryTheSessionTokenOnlyWithinTheOrigin) {
    ASSERT_TRUE(Login(app->cloud, "shop1", "pw1").ok());
    std::string token = currentToken(app->cloud);
    ASSERT_FALSE(token.empty());

    // An origin includes the port, so a second server on the same host is already foreign and must
    // not receive the token.
    fakes::LocalHttpServer elsewhere;  // same host, another port
    std::vector<std::string> seen;
    // The handler runs on the server's thread while the test reads the list on its own, so both
    // take this mutex.
    std::mutex seenMu;
    elsewhere.server().Get(kBalance, [&](const httplib::Request& rq, httplib::Response& rs) {
        std::lock_guard lk(seenMu);
        seen.push_back(rq.get_header_value("Authorization"));
        rs.set_content("{}", "application/json");
    });
    elsewhere.start();
    // A 401 would end the login; the answer's content does not matter here.
    cloud.route("GET", "/moved/balance",
                [](const httplib::Request&, httplib::Response& rs) { rs.set_content("{}", "application/json"); });

    struct Case {
        const char* what;
        int code;
        std::string to;
        bool sameOrigin;
    } cases[] = {
        {"302 to another port", 302, elsewhere.url(kBalance), false},
        {"307 to another port", 307, elsewhere.url(kBalance), false},
        {"302 within the origin", 302, "/moved/balance", true},
    };
    for (const auto& k : cases) {
        // Both records start empty in each round, so the size checks below count only the request
        // that followed this redirect.
        seen.clear();
        cloud.clearRequests();
        // The handler captures k by reference, which holds because cases outlives the loop and the
        // route is set anew in each round.
        cloud.route("GET", kBalance, [&](const httplib::Request&, httplib::Response& rs) { rs.set_redirect(k.to, k.code); });
        (void)Balance(app->cloud);  // only the headers matter here
        if (k.sameOrigin) {
            auto moved = cloud.requests("/moved/balance");
            ASSERT_EQ(moved.size(), 1u) << k.what;
            EXPECT_EQ(moved[0].header("Authorization"), "Bearer " + token) << k.what;
        } else {
            std::lock_guard lk(seenMu);
            ASSERT_EQ(seen.size(), 1u) << k.what;
            EXPECT_EQ(seen[0], "") << k.what;
        }
    }
}

TEST(CloudSession, EffectiveConcurrency) {
    struct Case {
        int concLimit;
        int want;
    };
    // Zero and negative limits mean no limit was set and give the default of 500. Positive limits
    // are used as they are: 500 is no ceiling, so 900 stays 900.
    for (auto c : std::vector<Case>{{0, 500}, {-3, 500}, {8, 8}, {1, 1}, {900, 900}}) {
        LoginSession s;
        s.ConcLimit = c.concLimit;
        EXPECT_EQ(effectiveConcurrency(s), c.want) << c.concLimit;
    }
}

// Goes through the registry by operation name, so it also fixes the JSON field names and the null
// result of operations that return nothing.
TEST_F(CloudTest, BoundOperationsNeverShowTheToken) {
    bridge::Registry reg;
    bindOperations(reg, *app);
    auto r = reg.call("Login", json::array({"shop1", "pw1"}));
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(*r, json::parse(R"({"username":"shop1","isAdmin":false,"token":"","maxConc":0,"concLimit":0})"));
    EXPECT_EQ((*reg.call("Session", json::array()))["token"], "");
    EXPECT_EQ(*reg.call("EffectiveConcurrency", json::array()), 500);
    EXPECT_EQ(*reg.call("CheckPoints", json::array({2})), nullptr);
    EXPECT_EQ(*reg.call("DeductPoints", json::array({2})), nullptr);
    // Two images at 10 points were deducted from 100, which leaves 80 with 20 spent. The check
    // before it changed nothing.
    EXPECT_EQ(*reg.call("Balance", json::array()),
              json::parse(R"({"ok":true,"isLedger":true,"points":80.0,"pointsPerImage":10,"totalSpent":20,
                              "totalImages":2,"balance":0.0,"unit":"","planName":""})"));
    EXPECT_EQ(reg.call("CheckPoints", json::array({20})).errorText(), "积分不足：剩余 80 分，需要 200 分");
    EXPECT_EQ(*reg.call("Logout", json::array()), nullptr);
    EXPECT_EQ(reg.call("Balance", json::array()).errorText(), "请先登录");
}
