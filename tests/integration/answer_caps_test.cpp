// Answers of the title relay and of the seller centre's upload endpoint are
// bounded (size, nesting, texts shown), and the direct upload's session
// headers and cookie never reach another origin or an error text.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>

#include "../support/testutil.h"
#include "common/strings.h"
#include "store/config.h"
#include "fake_chat.h"
#include "fake_images.h"
#include "fake_seller.h"
#include "local_server.h"
#include "net/proxydetect.h"
#include "browser/shopee.h"
#include "sockets.h"
#include "ai/title.h"

using namespace nimbra;
using namespace nimbra::fakes;

namespace {

// Case-insensitive; empty when absent.
std::string headerOf(const httplib::Headers& h, const std::string& name) {
    // Both names are lowered before comparing, so the spelling on the wire doesn't matter. The
    // first match wins, and a header sent with an empty value looks the same as a missing one.
    for (auto& [k, v] : h)
        if (toLowerASCII(k) == toLowerASCII(name)) return v;
    return "";
}

// Balanced arrays, so the text is valid JSON at any depth: nested(2) gives "[[]]". The length is
// twice the depth, which the cut-off cases count on.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each pass queues one reply and makes one call, then compares the whole title or error text, so a
// change of wording fails here too.
TEST(TitleAnswerCaps, SizeNestingAndShownTexts) {
    FakeChat chat;
    AppConfig cfg = AppConfig::defaults();
    cfg.TitleKey = "sk-title";
    cfg.TitleBaseURL = chat.baseURL();

    std::string hugeMessage(200000, 'e');
    // This is well-formed JSON with a usable title in it. The padding alone is 1 MiB, so the text
    // around it pushes the body over the cap, and size is the only reason to refuse it.
    std::string padded = R"({"choices":[{"message":{"content":"標題"}}],"pad":")" + std::string(1u << 20, ' ') + "\"}";
    // The 300 limit on shown text counts bytes but never splits a character. With 299 'm' before a
    // three-byte character, byte 300 falls inside that character, so it is dropped whole and 299
    // bytes remain. nested(200) is 400 bytes long, so its first 300 are 200 opening and 100
    // closing brackets.
    struct Case {
        const char* name;
        ChatReply reply;
        std::string want;
        bool ok = false;
    } cases[] = {
        {"nesting within the bound", ChatReply::raw(200, R"({"choices":[{"message":{"content":"標題"}}],"x":)" + nested(60) + "}"),
         "標題", true},
        {"nesting beyond the bound",
         ChatReply::raw(200, R"({"choices":[{"message":{"content":"標題"}}],"x":)" + nested(100) + "}"),
         "标题优化接口未返回结果"},
        {"a body of brackets", ChatReply::raw(200, std::string(1u << 20, '[')), "标题优化接口未返回结果"},
        {"a body over the cap", ChatReply::raw(200, padded), "标题优化接口返回的数据超过 1 MiB，无法解析"},
        {"a huge error message", ChatReply::error(500, hugeMessage), "标题优化 HTTP 500：" + std::string(300, 'e') + "…"},
        {"an error message cut inside a character", ChatReply::error(429, std::string(299, 'm') + "限流了"),
         "标题优化 HTTP 429：" + std::string(299, 'm') + "…"},
        {"a nested error body", ChatReply::raw(500, nested(200)),
         "标题优化 HTTP 500：" + std::string(200, '[') + std::string(100, ']') + "…"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chat.push(c.reply);
        auto out = chatComplete(cfg, "s", "u");
        // On a mismatch only the first 200 bytes are printed, since some of these replies run to a
        // megabyte.
        ASSERT_EQ(out.ok(), c.ok) << (out.ok() ? *out : out.errorText()).substr(0, 200);
        EXPECT_EQ(out.ok() ? *out : out.errorText(), c.want);
    }
}

class DirectUploadCaps : public ::testing::Test {
protected:
    // The base address and the cookie come from the same fake seller. Tests that upload elsewhere
    // overwrite both in cfg afterwards.
    void SetUp() override {
        cfg = AppConfig::defaults();
        cfg.ShopeeBase = seller.origin();
        cfg.ShopeeCookie = seller.issueToken();
    }
    // Reads cfg afresh on every call, so a test can change the cookie or base address between
    // uploads.
    Result<std::string> upload() {
        return UploadToShopee(cfg, proxies.shopeeClient(),
                              dataURL("image/png", encodePNG(productPicture(16, 16, 5))));
    }

    test::TempHome home;
    FakeSeller seller;
    ProxyResolver proxies{[] { return std::string(); }};
    AppConfig cfg;
};

TEST_F(DirectUploadCaps, NestingAndShownTexts) {
    // The two nested bodies differ only in depth, and both carry a resource id. The deeper one
    // must therefore fail because of its nesting, not because the id is missing.
    struct Case {
        int status;
        std::string body, want;
        bool ok = false;
    } cases[] = {
        {200, R"({"data":{"resource_id":"tw-abc"},"x":)" + nested(60) + "}",
         "https://cf.shopee.localhost:" + std::to_string(seller.port()) + "/file/tw-abc", true},
        {200, R"({"data":{"resource_id":"tw-abc"},"x":)" + nested(100) + "}", "虾皮未返回图片编号"},
        {200, std::string(4u << 20, '['), "虾皮未返回图片编号"},
        {500, json{{"message", std::string(100000, 'z')}}.dump(), "虾皮上传失败（HTTP 500）：" + std::string(300, 'z') + "…"},
    };
    for (auto& c : cases) {
        // The trace shows just the start of the body, as one of them is 4 MiB long.
        SCOPED_TRACE(c.body.substr(0, 60));
        seller.setRawAnswer(c.status, c.body);
        auto r = upload();
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.errorText()).substr(0, 200);
        EXPECT_EQ(r.ok() ? *r : r.errorText(), c.want);
    }
}

// Origin A sends every upload on to `next` (one path on A itself, or another
// origin); B records what reaches it.
struct Redirector {
    LocalHttpServer a, b;
    // Handlers run on the servers' own threads, so they and to() take this lock around the
    // redirect target and the recorded headers.
    std::mutex mu;
    int status = 307;
    std::string next;
    std::vector<httplib::Headers> atB, atAgain;

    Redirector() {
        // Captured by copy in the handlers below, because they outlive this constructor.
        auto ok = [](httplib::Response& res) {
            res.set_content(R"({"data":{"resource_id":"tw-moved"}})", "application/json");
        };
        a.server().Post("/api/v3/general/upload_image/", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lk(mu);
            res.status = status;
            res.set_header("Location", next);
        });
        a.server().Post("/again", [this, ok](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            atAgain.push_back(req.headers);
            ok(res);
        });
        auto landing = [this, ok](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            atB.push_back(req.headers);
            ok(res);
        };
        b.server().Post("/landing", landing);
        // A client may follow a 302 with GET instead of POST, while 307 and 308 keep the method,
        // so the landing path answers both.
        b.server().Get("/landing", landing);
        a.start();
        b.start();
    }
    void to(int st, std::string url) {
        std::lock_guard lk(mu);
        status = st;
        next = std::move(url);
    }
};

TEST_F(DirectUploadCaps, SessionHeadersStayWithTheOrigin) {
    Redirector r;
    cfg.ShopeeBase = r.a.url("");
    cfg.ShopeeCookie = "ck-Secret/42";
    cfg.ShopeeMeta = {{"x-csrftoken", "csrf-secret-7f"}, {"sc-fe-session", "fe-session-secret"},
                      {"sc-fe-ver", "9.9"}, {"X-Sz-Sdk-Version", "1.2"}};
    // Used in both directions: every entry must arrive on the same origin and none on the other.
    // The cookie is expected unescaped, with its slash intact.
    const std::map<std::string, std::string> session = {{"Cookie", "SPC_CDS=ck-Secret/42"},
                                                        {"x-csrftoken", "csrf-secret-7f"},
                                                        {"sc-fe-session", "fe-session-secret"},
                                                        {"sc-fe-ver", "9.9"},
                                                        {"X-Sz-Sdk-Version", "1.2"}};

    // Within the origin every header goes along.
    r.to(307, r.a.url("/again"));
    auto same = upload();
    ASSERT_TRUE(same.ok()) << same.errorText();
    ASSERT_EQ(r.atAgain.size(), 1u);
    for (auto& [name, value] : session) EXPECT_EQ(headerOf(r.atAgain[0], name), value) << name;

    // Another origin gets none of them, whatever the redirect.
    for (int status : {307, 308, 302}) {
        SCOPED_TRACE(status);
        // Cleared for each status, so the count of one below refers to this redirect alone.
        r.atB.clear();
        r.to(status, r.b.url("/landing"));
        auto moved = upload();
        ASSERT_TRUE(moved.ok()) << moved.errorText();
        ASSERT_EQ(r.atB.size(), 1u);
        auto& h = r.atB[0];
        for (auto& [name, value] : session) EXPECT_EQ(headerOf(h, name), "") << name;
        // Catches a secret that travels under some other header name. The two version values don't
        // contain the word, so only the check by name covers them.
        for (auto& [name, value] : h) EXPECT_EQ(toLowerASCII(value).find("secret"), std::string::npos) << name << ": " << value;
    }
}

TEST_F(DirectUploadCaps, ErrorTextsHideEverySpellingOfTheCookie) {
    Redirector r;
    cfg.ShopeeBase = r.a.url("");
    // Nothing listens on this port, so following the redirect fails and produces an error text
    // that quotes the URL.
    int closed = closedPort();
    struct Case {
        std::string cookie;     // as configured
        std::string inURL;      // how the next URL spells it
    } cases[] = {
        {"Ab/cd+ef=gh", "Ab%2Fcd%2Bef%3Dgh"},       // as the request sent it
        {"Ab/cd+ef=gh", "Ab%2fcd%2bef%3dgh"},       // lower-case escapes
        {"Ab/cd+ef=gh", "Ab/cd%2Bef=gh"},           // partly escaped
        {"Ab/cd+ef=gh", "%41b%2F%63d+ef=gh"},       // escapes of plain letters too
        {"Ab cd", "Ab+cd"},                         // a space as "+"
        {"tok%2fen-99", "tok%2fen-99"},             // a cookie stored escaped: as it is
        {"tok%2fen-99", "tok%252fen-99"},           // escaped once more
        {"tok%2fen-99", "tok/en-99"},               // and decoded
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.inURL);
        cfg.ShopeeCookie = c.cookie;
        // The trailing parameter shows where masking must stop: "Ab%2Fcd%2Bef%3Dgh&end=1" has to
        // come out as "***&end=1".
        r.to(307, "http://127.0.0.1:" + std::to_string(closed) + "/gone?SPC_CDS=" + c.inURL + "&end=1");
        auto out = upload();
        ASSERT_FALSE(out.ok());
        auto text = out.errorText();
        EXPECT_NE(text.find("/gone?SPC_CDS=***&end=1"), std::string::npos) << text;
        // The check above finds one masked copy; this one makes sure the same spelling isn't left
        // anywhere else in the text.
        EXPECT_EQ(text.find(c.inURL), std::string::npos) << text;
    }
}

}  // namespace
