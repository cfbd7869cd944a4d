// OptimizeTitle and chatComplete against the fake chat-completion service:
// the request as the service sees it, the prompt building, the clean-up of
// the answer, and every error text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"
#include "common/strings.h"
#include "store/config.h"
#include "fake_chat.h"
#include "ai/title.h"

using namespace nimbra;
using namespace nimbra::fakes;

namespace {

class TitleOptimize : public testing::Test {
protected:
    FakeChat chat;
    TitleRules rules;

    void SetUp() override {
        auto text = readFile(fs::path(NIMBRA_SOURCE_DIR) / "tests/fixtures/title_rules_test.json");
        ASSERT_TRUE(text.ok());
        auto r = parseTitleRules(*text);
        ASSERT_TRUE(r.ok()) << r.errorText();
        rules = std::move(r).value();
    }

    // Settings as a user with only a title key and a relay has them; the
    // clean-up steps are off unless a test turns them on.
    AppConfig cfg() {
        AppConfig c = AppConfig::defaults();
        c.TitleKey = "sk-title";
        c.TitleBaseURL = chat.baseURL();
        c.TitleVocabEnabled = c.ForbiddenEnabled = c.TitleTraditionalEnabled = false;
        return c;
    }
    static OptimizeTitleReq req(std::string title, std::string mode = "probe") {
        OptimizeTitleReq r;
        r.Mode = std::move(mode);
        r.Title = std::move(title);
        return r;
    }
    std::string lastUserPrompt() {
        auto reqs = chat.requests();
        return reqs.empty() ? "" : reqs.back().content(1);
    }
};

const std::string kExamples = "\n\n## 參考範例（僅供參考風格與台灣用詞，禁止原樣照抄）\n範例一 行動電源\n範例二 收納袋";

// A URL on 127.0.0.1 where nothing listens any more.
std::string closedBaseURL() {
    FakeChat gone;
    return gone.baseURL();
}

}  // namespace

TEST_F(TitleOptimize, SendsTheExchangeAndFillsPlaceholdersInOrder) {
    chat.push(ChatReply::content("  行動電源 快充  "));
    auto r = req("  A{{最小长度}}  ");
    r.Keywords = " {{商品原标题}} 行動電源 ";
    r.Requirements = "\t要輕薄\n";
    auto out = optimizeTitleWith(rules, cfg(), r);
    ASSERT_TRUE(out.ok()) << out.errorText();
    EXPECT_EQ(out->Title, "行動電源 快充");
    EXPECT_EQ(out->Raw, "行動電源 快充");
    EXPECT_TRUE(out->Stripped.empty());

    auto reqs = chat.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.path, "/v1/chat/completions");
    EXPECT_EQ(q.header("Authorization"), "Bearer sk-title");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    ASSERT_FALSE(q.parsed.is_discarded());
    EXPECT_EQ(q.parsed["model"], "gpt-4o-mini");
    EXPECT_DOUBLE_EQ(q.parsed["temperature"].get<double>(), 0.7);
    ASSERT_EQ(q.parsed["messages"].size(), 2u);
    EXPECT_EQ(q.role(0), "system");
    EXPECT_EQ(q.content(0), "SYS-probe 只輸出標題");
    EXPECT_EQ(q.role(1), "user");
    // The title goes in first, so its own placeholder text is filled later;
    // the keywords go in after the title, so theirs stays as typed.
    EXPECT_EQ(q.content(1), "T=A30|K={{商品原标题}} 行動電源|R=要輕薄|MIN=30|MAX=60|V=|C=|T2=A30" + kExamples);
}

TEST_F(TitleOptimize, LengthsAndModelChoice) {
    struct Case {
        int minLen, maxLen;
        std::string want;
    } cases[] = {
        {0, 0, "MIN=30|MAX=60"}, {40, 20, "MIN=40|MAX=40"}, {-5, 50, "MIN=30|MAX=50"}, {70, 0, "MIN=70|MAX=70"},
    };
    auto c = cfg();
    c.TitleModel = "  gpt-title-x ";
    for (const auto& k : cases) {
        auto r = req("杯子");
        r.MinLen = k.minLen;
        r.MaxLen = k.maxLen;
        r.Keywords = "   ";
        ASSERT_TRUE(optimizeTitleWith(rules, c, r).ok());
        EXPECT_NE(lastUserPrompt().find("|K=|R=|" + k.want + "|"), std::string::npos) << lastUserPrompt();
    }
    EXPECT_EQ(chat.requests().back().parsed["model"], "gpt-title-x");
}

TEST_F(TitleOptimize, ModeWithoutExamplesGetsNoExampleBlock) {
    ASSERT_TRUE(optimizeTitleWith(rules, cfg(), req("保溫杯", "bare")).ok());
    EXPECT_EQ(lastUserPrompt(), "保溫杯");
    EXPECT_EQ(chat.requests().back().content(0), "SYS-bare");
}

TEST_F(TitleOptimize, PrefixCountsTowardsTheMaximum) {
    std::string body;
    for (int i = 0; i < 58; ++i) body += i % 2 ? "電" : "源";
    chat.push(ChatReply::content(body));
    auto r = req("行動電源");
    r.MaxLen = 60;
    r.Prefix = "  【新品】 ";  // trimmed, then put right in front
    auto out = optimizeTitleWith(rules, cfg(), r);
    ASSERT_TRUE(out.ok()) << out.errorText();
    auto bodyChars = utf8Decode(body);
    EXPECT_EQ(out->Title, "【新品】" + utf8Encode(std::vector<char32_t>(bodyChars.begin(), bodyChars.begin() + 56)));
    EXPECT_EQ(out->Raw, body);

    chat.push(ChatReply::content("短標題"));
    r.Prefix = "ABCDE";
    r.MaxLen = 0;
    EXPECT_EQ(optimizeTitleWith(rules, cfg(), r)->Title, "ABCDE短標題");
}

TEST_F(TitleOptimize, FiveCharacterPrefixAndFiftyEightCharacterTitle) {
    std::string body;
    for (int i = 0; i < 58; ++i) body += "袋";
    chat.push(ChatReply::content(body));
    auto r = req("收納袋");
    r.MaxLen = 60;
    r.Prefix = "台灣出貨Ａ";
    auto out = optimizeTitleWith(rules, cfg(), r);
    ASSERT_TRUE(out.ok());
    std::string want = "台灣出貨Ａ";
    for (int i = 0; i < 55; ++i) want += "袋";
    EXPECT_EQ(out->Title, want);
}

TEST_F(TitleOptimize, KeyAndBaseURLFallbacks) {
    {
        auto c = cfg();
        c.TitleKey = "   ";
        c.OpenAIKey = " sk-open ";
        ASSERT_TRUE(optimizeTitleWith(rules, c, req("杯")).ok());
        EXPECT_EQ(chat.requests().back().header("Authorization"), "Bearer sk-open");
        c.TitleKey = "sk-title-2";
        ASSERT_TRUE(optimizeTitleWith(rules, c, req("杯")).ok());
        EXPECT_EQ(chat.requests().back().header("Authorization"), "Bearer sk-title-2");
    }
    {
        // The title base URL wins, trailing slashes dropped.
        auto c = cfg();
        c.TitleBaseURL = " " + chat.baseURL() + "// ";
        c.BaseURL = closedBaseURL();
        ASSERT_TRUE(optimizeTitleWith(rules, c, req("杯")).ok());
        EXPECT_EQ(chat.requests().back().path, "/v1/chat/completions");
        // Blank: the general base URL.
        c.TitleBaseURL = "  ";
        c.BaseURL = chat.origin() + "/relay/";
        ASSERT_TRUE(optimizeTitleWith(rules, c, req("杯")).ok());
        EXPECT_EQ(chat.requests().back().path, "/relay/chat/completions");
        // Both blank: the default base URL (overridden here by the environment).
        c.BaseURL = "";
        ::setenv("NIMBRA_OPENAI_BASE", (chat.origin() + "/default/v1").c_str(), 1);
        auto out = optimizeTitleWith(rules, c, req("杯"));
        ::unsetenv("NIMBRA_OPENAI_BASE");
        ASSERT_TRUE(out.ok()) << out.errorText();
        EXPECT_EQ(chat.requests().back().path, "/default/v1/chat/completions");
    }
    EXPECT_EQ(chat.requestCount(), 5u);
}

TEST_F(TitleOptimize, RequestErrorsSendNothing) {
    struct Case {
        OptimizeTitleReq r;
        std::function<void(AppConfig&)> tweak;
        std::string want;
    } cases[] = {
        {req("杯", "no-such-mode"), {}, "未知标题优化模式：no-such-mode"},
        {req("杯", "missing-mode"), {}, "未知标题优化模式：missing-mode"},
        {req(" \t\u3000 "), {}, "商品原标题为空"},
        {req("杯"), [](AppConfig& c) { c.TitleKey = " "; c.OpenAIKey = "\t"; }, "请先填写 API Key"},
    };
    for (auto& k : cases) {
        auto c = cfg();
        if (k.tweak) k.tweak(c);
        auto out = optimizeTitleWith(rules, c, k.r);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.errorText(), k.want);
    }
    EXPECT_EQ(chat.requestCount(), 0u);
}

TEST_F(TitleOptimize, CleaningUsesSettingsOrTheBuiltInLists) {
    const std::string answer = "```\n“品牌 充电宝 塑料袋 头发”\n```";
    auto run = [&](AppConfig c) {
        chat.push(ChatReply::content(answer));
        auto out = optimizeTitleWith(rules, c, req("杯"));
        EXPECT_TRUE(out.ok()) << out.errorText();
        return out.valueOr({});
    };
    auto c = cfg();
    c.TitleVocabEnabled = c.ForbiddenEnabled = true;
    // Blank settings: the document's lists.
    c.TitleVocab = " \n\n  ";
    c.ForbiddenWords = "";
    auto a = run(c);
    EXPECT_EQ(a.Title, "行動電源 塑膠袋 头发");
    EXPECT_EQ(a.Stripped, std::vector<std::string>{"品牌"});
    EXPECT_EQ(a.Raw, "```\n“品牌 充电宝 塑料袋 头发”\n```");
    // Settings replace the document's lists whole.
    c.TitleVocab = "塑料袋 | 膠袋";
    c.ForbiddenWords = "头发";
    auto b = run(c);
    EXPECT_EQ(b.Title, "品牌 充电宝 膠袋");
    EXPECT_EQ(b.Stripped, std::vector<std::string>{"头发"});
    // Traditional characters after the vocabulary.
    c.TitleTraditionalEnabled = true;
    auto d = run(c);
    EXPECT_EQ(d.Title, "品牌 充電寶 膠袋");
    // Everything off: only the wrapping goes.
    c.TitleVocabEnabled = c.ForbiddenEnabled = c.TitleTraditionalEnabled = false;
    auto e = run(c);
    EXPECT_EQ(e.Title, "品牌 充电宝 塑料袋 头发");
    EXPECT_TRUE(e.Stripped.empty());
}

TEST_F(TitleOptimize, TraditionalTitlesPassUnchanged) {
    const std::string title = "台灣現貨 後背包 行動電源 公里 乾燥 干擾 北斗 USB 充電線";
    chat.push(ChatReply::content(title));
    auto c = cfg();
    c.TitleTraditionalEnabled = true;
    auto out = optimizeTitleWith(rules, c, req("杯"));
    ASSERT_TRUE(out.ok()) << out.errorText();
    EXPECT_EQ(out->Title, title);
}

TEST_F(TitleOptimize, ShippedDocumentEndToEnd) {
    chat.push(ChatReply::content("```text\n**充电宝收纳包 品牌 5 号电池**\n```"));
    AppConfig c = AppConfig::defaults();  // every clean-up step on, lists blank
    c.TitleKey = "sk-title";
    c.TitleBaseURL = chat.baseURL();
    OptimizeTitleReq r = req("充电宝收纳包 大容量", "rocket-keyword-rich");
    auto out = OptimizeTitle(c, r);
    ASSERT_TRUE(out.ok()) << out.errorText();
    EXPECT_EQ(out->Title, "行動電源收納袋 3 號電池");
    EXPECT_EQ(out->Stripped, std::vector<std::string>{"品牌"});

    auto shipped = loadTitleRules();
    ASSERT_TRUE(shipped.ok());
    const auto& mode = shipped->ModePrompts["rocket-keyword-rich"];
    auto q = chat.requests().back();
    EXPECT_EQ(q.content(0), mode.SystemPrompt);
    auto user = q.content(1);
    EXPECT_EQ(user.find("{{"), std::string::npos);
    EXPECT_NE(user.find("充电宝收纳包 大容量"), std::string::npos);
    EXPECT_TRUE(hasSuffix(user, "\n\n## 參考範例（僅供參考風格與台灣用詞，禁止原樣照抄）\n" + join(mode.Examples, "\n")));

    auto unknown = OptimizeTitle(c, req("杯", "no-such-mode"));
    EXPECT_EQ(unknown.errorText(), "未知标题优化模式：no-such-mode");
}

// ---- the answer ----

TEST_F(TitleOptimize, AnswersAndTheirErrors) {
    std::string html = "<html><head><title>502 Bad Gateway</title></head><body>";
    while (html.size() < 700) html += "<p>upstream 錯誤</p>";
    // A body whose byte 300 falls inside a three-byte character.
    std::string cut(299, 'x');
    cut += "錯誤";
    struct Case {
        const char* name;
        ChatReply reply;
        std::string want;  // the answer, or the error text
        bool ok;
    } cases[] = {
        {"content", ChatReply::content(" \n 標題 \n"), "標題", true},
        {"text when content is blank", ChatReply::raw(200, R"({"choices":[{"message":{"content":"  "},"text":" 舊式 "}]})"),
         "舊式", true},
        {"text without message", ChatReply::raw(200, R"({"choices":[{"text":"只有text"}]})"), "只有text", true},
        {"first choice only", ChatReply::raw(200, R"({"choices":[{"text":""},{"text":"第二"}]})"), "标题优化返回空内容",
         false},
        {"empty content and text", ChatReply::content("   "), "标题优化返回空内容", false},
        {"no choices key", ChatReply::raw(200, R"({"id":"x"})"), "标题优化接口未返回结果", false},
        {"empty choices", ChatReply::raw(200, R"({"choices":[]})"), "标题优化接口未返回结果", false},
        {"not JSON", ChatReply::raw(200, "upstream said ok", "text/plain"), "标题优化接口未返回结果", false},
        {"wrong types", ChatReply::raw(200, R"({"choices":[{"message":{"content":5}}]})"), "标题优化接口未返回结果", false},
        {"error message", ChatReply::error(400, "model not found"), "标题优化 HTTP 400：model not found", false},
        {"error without message", ChatReply::raw(401, R"({"error":{"code":"bad_key"}})"),
         R"(标题优化 HTTP 401：{"error":{"code":"bad_key"}})", false},
        {"html page", ChatReply::raw(502, html, "text/html"), "标题优化 HTTP 502：" + html.substr(0, 300) + "…", false},
        {"cut inside a character", ChatReply::raw(500, cut, "text/plain"), "标题优化 HTTP 500：" + std::string(299, 'x') + "…",
         false},
        {"error status with choices", ChatReply::raw(429, R"({"choices":[{"text":"t"}],"error":{"message":"slow down"}})"),
         "标题优化 HTTP 429：slow down", false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        chat.push(k.reply);
        auto out = chatComplete(cfg(), "s", "u");
        ASSERT_EQ(out.ok(), k.ok) << (out.ok() ? *out : out.errorText());
        EXPECT_EQ(out.ok() ? *out : out.errorText(), k.want);
    }
}

TEST_F(TitleOptimize, TransportAndRequestFailures) {
    auto c = cfg();
    c.TitleBaseURL = closedBaseURL();
    auto refused = chatComplete(c, "s", "u");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(hasPrefix(refused.errorText(), "标题优化请求失败：")) << refused.errorText();
    EXPECT_NE(refused.errorText().find("refused"), std::string::npos) << refused.errorText();
    EXPECT_EQ(refused.errorText().find("sk-title"), std::string::npos);

    // A URL that cannot be put into a request is reported as it is.
    for (const char* base : {"http://[::1", "relay.example/v1"}) {
        c.TitleBaseURL = base;
        auto bad = chatComplete(c, "s", "u");
        ASSERT_FALSE(bad.ok());
        EXPECT_TRUE(hasPrefix(bad.errorText(), "parse ")) << bad.errorText();
    }
    EXPECT_EQ(chat.requestCount(), 0u);
}
