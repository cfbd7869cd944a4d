// The fake cloud service is shared by the client tests, the page tests and
// the demo; these checks keep its ledger and switches honest.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "common/json.h"
#include "fake_cloud.h"

using namespace nimbra;
using fakes::FakeCloud;
using Failure = FakeCloud::Failure;

namespace {

// Checks the fake cloud service from outside, over real HTTP: a login yields a token, the token
// opens the other endpoints, and points, totals, recorded requests and switched failures are then
// compared with what was sent. This small client makes a new connection for each call and leaves
// the Authorization header out when no token is given. The service has to be started before its
// port is read. Ledger, request log and failure queue build up during a test, so the order of the
// calls decides the expected numbers.
struct Http {
    int port;
    // The result converts to false when no response arrived at all; only a result that holds a
    // response may be read through the arrow.
    httplib::Result post(const std::string& path, const std::string& body, const std::string& token = "") {
        httplib::Client c("127.0.0.1", port);
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return c.Post(path.c_str(), h, body, "application/json");
    }
    httplib::Result get(const std::string& path, const std::string& token = "") {
        httplib::Client c("127.0.0.1", port);
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return c.Get(path.c_str(), h);
    }
};

}  // namespace

TEST(FakeCloud, LedgerTokensAndRecording) {
    FakeCloud cloud;
    ASSERT_TRUE(cloud.start());
    cloud.addAccount("shop1", "pw1", 25);
    cloud.addAccount({.username = "boss", .password = "pw2", .points = 0, .isAdmin = true, .concLimit = 8});
    Http h{cloud.port()};

    auto r = h.post("/api/v1/auth/login", R"({"password":"bad","username":"shop1"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(json::parse(r->body)["error"], "用户名或密码错误");

    r = h.post("/api/v1/auth/login", R"({"password":"pw1","username":"shop1"})");
    ASSERT_EQ(r->status, 200);
    auto s = json::parse(r->body);
    std::string tok = s["token"];
    // Exactly one token is expected, so the refused login before it must not have issued any.
    EXPECT_EQ(cloud.tokensOf("shop1"), std::vector<std::string>{tok});
    EXPECT_EQ(s["username"], "shop1");
    EXPECT_EQ(s["isAdmin"], false);

    // 10 points per image: 2 images fit into 25, 3 do not.
    EXPECT_EQ(h.post("/api/v1/gen/points/check", R"({"count":2})", tok)->status, 200);
    r = h.post("/api/v1/gen/points/check", R"({"count":3})", tok);
    EXPECT_EQ(r->status, 402);
    EXPECT_EQ(json::parse(r->body)["error"], "积分不足：剩余 25 分，需要 30 分");
    // The check for 2 images spent nothing, so the full 25 points are still there and this
    // deduction leaves 25 - 20 = 5.
    EXPECT_EQ(h.post("/api/v1/gen/points/deduct", R"({"count":2})", tok)->status, 200);
    EXPECT_EQ(cloud.points("shop1"), 5);
    EXPECT_EQ(h.post("/api/v1/gen/points/deduct", R"({"count":1})", tok)->status, 402);
    // A negative count must be refused before any arithmetic, as subtracting it would add points.
    EXPECT_EQ(h.post("/api/v1/gen/points/deduct", R"({"count":-5})", tok)->status, 400);
    EXPECT_EQ(cloud.points("shop1"), 5);
    auto b = json::parse(h.get("/api/v1/ai/balance", tok)->body);
    // The totals count the one accepted deduction only: 2 images at 10 points make 20 spent.
    // Comparing parsed JSON leaves key order out of it.
    EXPECT_EQ(b, json::parse(R"({"ok":true,"isLedger":true,"points":5.0,"pointsPerImage":10,
                                  "totalSpent":20,"totalImages":2})"));

    // Wrong or revoked tokens are refused.
    EXPECT_EQ(h.get("/api/v1/ai/balance", "nope")->status, 401);
    // The same token worked a moment ago, so the 401 that follows comes from the revocation alone.
    cloud.revokeTokens("shop1");
    EXPECT_EQ(h.get("/api/v1/ai/balance", tok)->status, 401);

    auto rec = cloud.requests("/api/v1/gen/points/check");
    // Only the two calls to the check path are listed; the deductions are recorded under their own
    // path.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].method, "POST");
    EXPECT_EQ(rec[0].body, R"({"count":2})");
    // The header was sent as "Authorization" and is looked up in lower case, so the lookup must
    // ignore case.
    EXPECT_EQ(rec[0].header("authorization"), "Bearer " + tok);
    EXPECT_EQ(rec[0].header("Content-Type"), "application/json");
}

TEST(FakeCloud, RelaysAndFailureSwitches) {
    FakeCloud cloud;
    ASSERT_TRUE(cloud.start());
    cloud.addAccount("a", "p", 0);
    Http h{cloud.port()};
    std::string tok = json::parse(h.post("/api/v1/auth/login", R"({"password":"p","username":"a"})")->body)["token"];

    cloud.setRelays({{"r1", "http://127.0.0.1:1/v1", "sk-1"}});
    auto c = json::parse(h.get("/api/v1/worker/ai-config", tok)->body);
    EXPECT_EQ(c["relays"][0]["apiKey"], "sk-1");
    cloud.setRelays({});
    EXPECT_TRUE(json::parse(h.get("/api/v1/worker/ai-config", tok)->body)["relays"].empty());

    cloud.failNext(Failure::html500(), "/api/v1/ai/balance");
    // This failure names no path. The balance call takes the one queued for it and gets 500, the
    // config call takes this one and gets 503, and the next config call is answered normally.
    cloud.failNext(Failure::empty503());
    auto r = h.get("/api/v1/ai/balance", tok);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("<html>"), std::string::npos);
    r = h.get("/api/v1/worker/ai-config", tok);
    EXPECT_EQ(r->status, 503);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(h.get("/api/v1/worker/ai-config", tok)->status, 200);  // used up

    cloud.failNext(Failure::huge(3u << 20));
    r = h.get("/api/v1/ai/balance", tok);
    // 3u << 20 is 3,145,728 bytes, and the whole body has to arrive.
    EXPECT_EQ(r->body.size(), 3u << 20);

    // A slow answer is released when the fake stops.
    cloud.failNext(Failure::slow(std::chrono::seconds(60)));
    auto t0 = std::chrono::steady_clock::now();
    // Two balance requests came before this one, so a count of 3 proves that the slow request has
    // reached the fake before it is stopped.
    std::thread slow([&] { (void)h.get("/api/v1/ai/balance", tok); });
    while (cloud.count("/api/v1/ai/balance") < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stopping comes before the join, so that the join waits for a released request and not for
    // one still being held. The 20 second limit below is far under the scripted 60, so a delay
    // that simply ran out cannot pass.
    cloud.stop();
    slow.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));

    // After stop the port refuses connections.
    EXPECT_FALSE(h.get("/api/v1/ai/balance", tok));
}

TEST(FakeCloud, FileLedgerSurvivesRestart) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/fake-cloud-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string db = dir + "/ledger.db";
    {
        // The block ends this instance before the next one opens the same ledger file.
        FakeCloud cloud(db);
        ASSERT_TRUE(cloud.start());
        cloud.addAccount("a", "p", 40);
        Http h{cloud.port()};
        std::string tok =
            json::parse(h.post("/api/v1/auth/login", R"({"password":"p","username":"a"})")->body)["token"];
        ASSERT_EQ(h.post("/api/v1/gen/points/deduct", R"({"count":1})", tok)->status, 200);
    }
    {
        FakeCloud again(db);
        ASSERT_TRUE(again.start());
        // No account is added to the second instance, so the account itself, its 40 - 10 = 30
        // points and the image count must all come from the file.
        EXPECT_EQ(again.points("a"), 30);
        EXPECT_EQ(again.totalImages("a"), 1);
    }
    // Closed first: Windows deletes no open file.
    std::filesystem::remove_all(dir);
}
