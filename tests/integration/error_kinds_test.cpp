// Every failure carries a kind from where it is made (the HTTP client, the
// cloud service, the relay, the title service, the registry's decoding),
// wrapping keeps it, and the bridge answers it beside the text.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <set>

#include "../support/testutil.h"
#include "account/cloud.h"
#include "ai/imggen.h"
#include "ai/title.h"
#include "app/app.h"
#include "common/strings.h"
#include "bridge/core.h"
#include "bridge/registry.h"
#include "fake_chat.h"
#include "fake_cloud.h"
#include "fake_imagehost.h"
#include "fake_relay.h"
#include "net/download.h"
#include "net/http_client.h"
#include "store/config.h"

using namespace nimbra;
using namespace nimbra::fakes;

namespace {

// Provokes failures in one layer after another and reads the kind back from the returned error,
// comparing the text as well where its wording is fixed. This table feeds the first test, which
// takes each listed kind through wrapping, naming and the bridge's answer, so a kind left out of
// it is not exercised there. The later tests get their failures from local fakes, scripted answers
// and ports that refuse or stay silent. Their loops queue one answer and make one call per row; an
// answer left unused would be served to a later row and shift its result.
constexpr ErrorKind kAll[] = {ErrorKind::internal, ErrorKind::invalid,  ErrorKind::network, ErrorKind::timeout,
                              ErrorKind::busy,     ErrorKind::login,    ErrorKind::auth,    ErrorKind::balance,
                              ErrorKind::rateLimit, ErrorKind::blocked, ErrorKind::notFound, ErrorKind::closed};

// Comparing words instead of enum values lets a failed check print something like "timeout" next
// to what was wanted.
std::string nameOf(const Error& e) { return std::string(kindName(e.kind)); }

// A port that takes connections and never answers.
class SilentPort {
public:
    // Nothing here accepts a connection. The system completes the TCP handshake from the listen
    // backlog, so a client connects, sends its request and then waits for an answer until its own
    // time limit ends the call.
    SilentPort() {
        acceptor_.open(boost::asio::ip::tcp::v4());
        // Port 0 lets the system pick a free port, which is why the real number can be read back
        // only after the bind.
        acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
        acceptor_.listen(8);
        port_ = acceptor_.local_endpoint().port();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

private:
    // Declared before the acceptor, which is built on it: members are constructed in this order
    // and destroyed in reverse. The context is never run, since no asynchronous work is started.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    int port_ = 0;
};

}  // namespace

TEST(ErrorKinds, WrappingKeepsTheKindAndTheAnswerCarriesIt) {
    std::set<std::string> names;
    for (ErrorKind k : kAll) {
        Error e(k, "原因");
        // The inner wrap gives "中层：原因" and the outer one puts its own prefix in front, so two
        // layers show that neither resets the kind to the default.
        Error w = wrap("外层", wrap("中层", e));
        EXPECT_EQ(w.kind, k);
        EXPECT_EQ(w.message, "外层：中层：原因");
        EXPECT_EQ(err(k, "HTTP {}", 500).kind, k);
        // One lower-case word per kind, read back as the same kind.
        std::string name(kindName(k));
        // insert reports false for a word already in the set, so two kinds sharing one name fail
        // here.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(name, toLowerASCII(name));
        EXPECT_EQ(kindNamed(name), k);
        // The bridge's answer: {message, kind}, with the id when there is one.
        Result<bridge::Reply> r(Error(k, "失败 \"引号\""));
        // Both sides are compared as parsed JSON, so key order does not matter. The quotes inside
        // the message would make the answer unparsable if they were not escaped.
        EXPECT_EQ(json::parse(bridge::answerText(r, 4)),
                  (json{{"id", 4}, {"error", {{"message", "失败 \"引号\""}, {"kind", name}}}}));
    }
    // With no kind given, and for a name that matches none, the result falls back to internal.
    EXPECT_EQ(Error("x").kind, ErrorKind::internal);
    EXPECT_EQ(err("x {}", 1).kind, ErrorKind::internal);
    EXPECT_EQ(kindNamed("no such kind"), ErrorKind::internal);
}

TEST(ErrorKinds, ServiceAnswersByStatusThenByWords) {
    // The upper rows show a telling status winning over the words: 403 with "rate limit" stays
    // blocked, and 429 with "insufficient_quota" stays ratelimit. For 400 and 422 the words
    // decide, ignoring case and accepting "Rate-Limit" with a hyphen. A 400 whose words match
    // nothing is invalid, while the unlisted 418 ends as internal.
    struct Case {
        int status;
        const char* message;
        ErrorKind want;
    } cases[] = {
        {401, "", ErrorKind::auth},
        {402, "", ErrorKind::balance},
        {403, "rate limit", ErrorKind::blocked},
        {404, "", ErrorKind::notFound},
        {429, "insufficient_quota", ErrorKind::rateLimit},
        {500, "", ErrorKind::busy},
        {524, "<html>", ErrorKind::busy},
        {400, "Invalid API key provided", ErrorKind::auth},
        {400, "You exceeded your current quota, check your billing", ErrorKind::balance},
        {400, "账户余额不足", ErrorKind::balance},
        {400, "Rate-Limit reached", ErrorKind::rateLimit},
        {422, "upstream timeout", ErrorKind::timeout},
        {400, "failed to download the image", ErrorKind::network},
        {400, "Your request was rejected by the safety system", ErrorKind::invalid},
        {418, "teapot", ErrorKind::internal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kindName(http::kindOfAnswer(c.status, c.message)), kindName(c.want)) << c.status << " " << c.message;
}

TEST(ErrorKinds, TransportFailures) {
    auto down = FakeCloud::closedPortURL();
    auto refused = http::plainClient(std::chrono::seconds(5)).get(down, 1024);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(nameOf(refused.error()), "network") << refused.errorText();

    SilentPort silent;
    // The port object has to outlive this call. Were it closed, the connection would be refused
    // and the kind would be network, not timeout.
    auto slow = http::plainClient(std::chrono::milliseconds(300)).get(silent.url(), 1024);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(nameOf(slow.error()), "timeout") << slow.errorText();

    FakeImageHost host;
    // A 404 is a completed exchange, so the kind comes from the status and not from the transport.
    auto missing = download(host.url("/gone.png"), http::plainClient(std::chrono::seconds(5)));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.errorText(), "HTTP 404");
    EXPECT_EQ(nameOf(missing.error()), "notfound");
}

TEST(ErrorKinds, CloudService) {
    test::TempHome home;
    FakeCloud cloud;
    ASSERT_TRUE(cloud.start());
    ::setenv("NIMBRA_CLOUD_URL", cloud.url().c_str(), 1);
    ::setenv("NIMBRA_CONNECTIVITY_URL", FakeCloud::closedPortURL().c_str(), 1);
    cloud.addAccount("shop1", "pw1", 3);
    App app("default");

    // No login has happened yet, so these two fail for want of a session, whatever the account
    // holds.
    EXPECT_EQ(nameOf(Session(app.cloud).error()), "login");
    EXPECT_EQ(nameOf(CheckPoints(app.cloud, 1).error()), "login");
    auto wrong = Login(app.cloud, "shop1", "nope");
    EXPECT_EQ(wrong.errorText(), "用户名或密码错误");
    EXPECT_EQ(nameOf(wrong.error()), "login");
    ASSERT_TRUE(Login(app.cloud, "shop1", "pw1").ok());

    // At the fake's 10 points an image, 4 images need 40 points and the account has 3.
    auto poor = CheckPoints(app.cloud, 4);
    EXPECT_EQ(nameOf(poor.error()), "balance") << poor.errorText();
    // The last row answers 200 with a body that is not the expected JSON: success by status, yet
    // internal by kind.
    struct Case {
        FakeCloud::Failure answer;
        const char* want;
    } cases[] = {
        {FakeCloud::Failure::error(429, "慢一点"), "ratelimit"},
        {FakeCloud::Failure::empty503(), "busy"},
        {FakeCloud::Failure::html500(), "busy"},
        {FakeCloud::Failure::error(400, "数量无效"), "invalid"},
        {FakeCloud::Failure::raw(200, "text/html", "<html>"), "internal"},
    };
    for (const auto& c : cases) {
        // Tying the failure to this path keeps a request to another path from using it up.
        cloud.failNext(c.answer, "/api/v1/gen/points/check");
        auto r = CheckPoints(app.cloud, 1);
        EXPECT_EQ(nameOf(r.error()), c.want) << r.errorText();
    }
    // The service ended the session: its refusal is a lost login.
    cloud.failNext(FakeCloud::Failure::error(401, "登录已失效，请重新登录"), "/api/v1/ai/balance");
    // The same status 401 means auth for the relay and the title service; here it has to read as
    // login, so that the page can ask the user to log in again.
    EXPECT_EQ(nameOf(Balance(app.cloud).error()), "login");

    ::setenv("NIMBRA_CLOUD_URL", FakeCloud::closedPortURL().c_str(), 1);
    // The address changes while app is alive, so this works only because the cloud URL is looked
    // up again after App was built.
    auto away = Login(app.cloud, "shop1", "pw1");
    EXPECT_TRUE(away.errorText().starts_with("无法连接云服务器：")) << away.errorText();
    EXPECT_EQ(nameOf(away.error()), "network");
}

TEST(ErrorKinds, Relay) {
    FakeImageHost host;
    // The relay is handed the host's address, so the host is declared first and destroyed last.
    FakeRelay relay{&host};
    auto client = http::plainClient(std::chrono::seconds(20));
    CloudAIConfig cfg;
    cfg.Relays = {{"main", relay.baseURL(), "sk-main"}};
    cfg.Model = "m1";
    // A reference that downloads is needed in each row, because without one no request reaches the
    // relay and its scripted answer would stay queued.
    std::vector<std::string> refs = {host.url("/gen/x.png")};
    // With status 400 the words "insufficient_quota" do lead to balance. In the "/gone.png" row
    // the relay itself succeeds and the kind comes from the later fetch of the image it pointed
    // to.
    struct Case {
        RelayAnswer answer;
        const char* want;
    } cases[] = {
        {RelayAnswer::error(401, "Invalid API key"), "auth"},
        {RelayAnswer::error(402, "pay"), "balance"},
        {RelayAnswer::error(403, "blocked"), "blocked"},
        {RelayAnswer::error(429, "slow down"), "ratelimit"},
        {RelayAnswer::html(502), "busy"},
        {RelayAnswer::error(400, "Your request was rejected by the safety system"), "invalid"},
        {RelayAnswer::error(400, "insufficient_quota"), "balance"},
        {RelayAnswer::urlTo(host.url("/gone.png")), "notfound"},
        {RelayAnswer::empty(), "internal"},
    };
    for (const auto& c : cases) {
        relay.push(c.answer);
        auto r = generateImageWith(cfg, refs, "p", client, client);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(nameOf(r.error()), c.want) << r.errorText();
    }
    // The kind describes the step as a whole: when no reference could be loaded the answer is
    // network, not the kind of a single failed download.
    auto noRefs = generateImageWith(cfg, {host.url("/nope.png")}, "p", client, client);
    EXPECT_EQ(nameOf(noRefs.error()), "network") << noRefs.errorText();
    cfg.Relays = {{"down", "http://127.0.0.1:1/v1", "sk"}};
    auto down = generateImageWith(cfg, refs, "p", client, client);
    EXPECT_EQ(nameOf(down.error()), "network") << down.errorText();
}

TEST(ErrorKinds, TitleService) {
    FakeChat chat;
    AppConfig cfg = AppConfig::defaults();
    cfg.TitleKey = "sk-title";
    cfg.TitleBaseURL = chat.baseURL();
    struct Case {
        ChatReply reply;
        const char* want;
    } cases[] = {
        {ChatReply::error(401, "bad key"), "auth"},
        {ChatReply::error(403, "forbidden"), "blocked"},
        {ChatReply::error(404, "model not found"), "notfound"},
        {ChatReply::error(429, "slow down"), "ratelimit"},
        {ChatReply::raw(500, "oops", "text/plain"), "busy"},
        {ChatReply::error(400, "bad request"), "invalid"},
        {ChatReply::raw(200, R"({"id":"x"})"), "internal"},
    };
    for (const auto& c : cases) {
        chat.push(c.reply);
        auto r = chatComplete(cfg, "s", "u");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(nameOf(r.error()), c.want) << r.errorText();
    }
    AppConfig noKey = cfg;
    // Both keys are emptied so that no key is left to use; the call is then refused as invalid.
    noKey.TitleKey = noKey.OpenAIKey = "";
    EXPECT_EQ(nameOf(chatComplete(noKey, "s", "u").error()), "invalid");
    {
        // The fake ends with this block while its address lives on in cfg, which leaves a port
        // that was just in use and now has no listener.
        FakeChat gone;
        cfg.TitleBaseURL = gone.baseURL();
    }
    auto away = chatComplete(cfg, "s", "u");
    EXPECT_TRUE(away.errorText().starts_with("标题优化请求失败：")) << away.errorText();
    EXPECT_EQ(nameOf(away.error()), "network");
}
