// Title post-processing, the vocabulary list, the rules document (the test
// fixture and the shipped one), the records and the Taiwan-traditional step.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/files.h"
#include "common/strings.h"
#include "store/config.h"
#include "ai/title.h"

using namespace nimbra;

namespace {

using Words = std::vector<std::string>;

TitleRules fixtureRules() {
    auto text = readFile(fs::path(NIMBRA_SOURCE_DIR) / "tests/fixtures/title_rules_test.json");
    EXPECT_TRUE(text.ok());
    auto rules = parseTitleRules(text.valueOr(""));
    EXPECT_TRUE(rules.ok()) << rules.errorText();
    return rules.valueOr({});
}

TitleRules shippedRules() {
    auto rules = loadTitleRules();
    EXPECT_TRUE(rules.ok()) << rules.errorText();
    return rules.valueOr({});
}

}  // namespace

TEST(TitlePostProcess, CleaningTable) {
    const std::string vocab = "充电宝 | 行動電源\n充电宝收纳包 | 行動電源收納袋\n5 号电池 | 3 號電池\n"
                              "泡沫箱 | 保麗龍/泡棉\n泡沫塑料 / 泡沫箱 | 保麗龍";
    const std::string forbidden = "牌\n  品牌  \n\n现货";
    struct Case {
        const char* name;
        std::string answer;
        bool vocabOn, forbiddenOn;
        std::string want;
        Words stripped;
    } cases[] = {
        {"fence lines dropped", "```\n行動電源 大容量\n```", false, false, "行動電源 大容量", {}},
        {"indented fence with language", "  ```text\n行動電源\n   ```  ", false, false, "行動電源", {}},
        {"straight quotes", "\"行動電源 快充\"", false, false, "行動電源 快充", {}},
        {"curly quotes", "“行動電源 快充”", false, false, "行動電源 快充", {}},
        {"heading mark", "# 行動電源", false, false, "行動電源", {}},
        {"bold marks", "**行動電源**", false, false, "行動電源", {}},
        {"mixed marks both ends", "'`‘**行動電源**’`'", false, false, "行動電源", {}},
        {"marks inside stay", "**行動電源 “快充” #1 *新*款**", false, false, "行動電源 “快充” #1 *新*款", {}},
        {"two lines joined", "行動電源 快充\n大容量 輕薄", false, false, "行動電源 快充 大容量 輕薄", {}},
        {"CRLF lines", "行動電源\r\n大容量\r\n", false, false, "行動電源\r 大容量", {}},
        {"inner runs kept when both steps off", "“A  B\u3000C”", false, false, "A  B\u3000C", {}},
        {"both off keeps words", "```\n“品牌 充电宝 现货”\n```", false, false, "品牌 充电宝 现货", {}},
        {"品牌 before 牌, every 牌 removed", "A 品牌 B 牌子 C 名牌", false, true, "A B 子 C 名", {"品牌", "牌"}},
        {"removal leaves one space", "行動電源 现货 快充", false, true, "行動電源 快充", {"现货"}},
        {"nothing found still collapses", "A\u3000\u3000B \t C", false, true, "A B C", {}},
        {"longest pair first", "充电宝收纳包 充电宝", true, false, "行動電源收納袋 行動電源", {}},
        {"pair with a space", "5 号电池 4入", true, false, "3 號電池 4入", {}},
        {"refused lines never apply", "泡沫箱 泡沫塑料", true, false, "泡沫箱 泡沫塑料", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = postProcessTitle(c.answer, vocab, forbidden, c.vocabOn, c.forbiddenOn);
        EXPECT_EQ(got.title, c.want);
        EXPECT_EQ(got.stripped, c.stripped);
    }
}

TEST(TitlePostProcess, ForbiddenWordsGoBeforeTheVocabulary) {
    // Vocabulary first would make "品牌行動電源" and then lose both words.
    auto got = postProcessTitle("品牌充电宝", "充电宝 | 行動電源", "行動電源\n品牌", true, true);
    EXPECT_EQ(got.title, "行動電源");
    EXPECT_EQ(got.stripped, Words{"品牌"});
}

TEST(TitlePostProcess, ForbiddenWordsLongestFirstByCharacters) {
    // "ABCDE" has 5 characters in 5 bytes, "E現貨" 3 characters in 7 bytes.
    auto got = postProcessTitle("X ABCDE現貨 Y", "", "E現貨\nABCDE", false, true);
    EXPECT_EQ(got.title, "X 現貨 Y");
    EXPECT_EQ(got.stripped, Words{"ABCDE"});
}

TEST(TitleVocabPairs, AcceptedRefusedAndOrdered) {
    const std::string text =
        "ab | c\n"
        "  充电宝  |  行動電源  \n"          // spaces around the bar
        "ABCD|x\n"                          // 4 characters beat 3 wider ones
        "泡沫塑料 / 泡沫箱 | 保麗龍\n"      // alternatives on the left
        "抹布 | 菜瓜布（海绵款）、抹布\n"  // note and alternatives on the right
        "a1 | b,c\nb1 | (c)\nc1 | [c]\nd1 | 【c】\ne1 | c/d\nf1 | c、d\n"
        "g(1) | c\nh（1） | c\n"
        "洗衣粉 | 洗衣粉\n"                 // same on both sides
        " | 空左\n空右 | \n"
        "no bar here\n\n   \n"
        "k | v | w\n"                       // split at the first bar
        "ab | c\n";                         // repeated, kept
    auto pairs = buildVocabPairs(text);
    std::vector<VocabPair> want = {{"ABCD", "x"}, {"充电宝", "行動電源"}, {"ab", "c"}, {"ab", "c"}, {"k", "v | w"}};
    EXPECT_EQ(pairs, want);
}

TEST(TitleRules, FixtureParsesAndListsInOrder) {
    auto rules = fixtureRules();
    ASSERT_EQ(rules.ModePrompts.size(), 3u);
    EXPECT_EQ(rules.ModePrompts["probe"].Examples.size(), 2u);
    EXPECT_FALSE(rules.ModePrompts["unlisted"].Recommended);  // absent keys stay zero
    auto modes = listTitleModesOf(rules);
    std::vector<TitleModeInfo> want = {{"probe", "探针", "每个占位符各一次。", true}, {"bare", "无范例", "", false}};
    EXPECT_EQ(modes, want);

    rules.PromptOrder.clear();
    std::vector<std::string> keys;
    for (auto& m : listTitleModesOf(rules)) keys.push_back(m.Key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bare", "probe", "unlisted"}));
}

TEST(TitleRules, MalformedDocumentsAreErrors) {
    for (const char* doc : {"", "{\"modePrompts\": ", "[1]", R"({"modePrompts": []})",
                            R"({"modePrompts": {"a": {"examples": "one"}}})", R"({"promptOrder": "a"})",
                            R"({"taiwanVocabulary": 5})", R"({"modePrompts": {"a": {"recommended": "yes"}}})"}) {
        auto r = parseTitleRules(doc);
        EXPECT_FALSE(r.ok()) << doc;
        if (!r.ok()) {
            EXPECT_FALSE(r.errorText().empty());
        }
    }
    auto empty = parseTitleRules(R"({"modePrompts": null, "forbiddenWords": null})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(listTitleModesOf(*empty).empty());
}

TEST(TitleRules, ConcurrentLoadsAgree) {
    std::vector<std::thread> ts;
    std::vector<size_t> sizes(8);
    for (size_t i = 0; i < sizes.size(); ++i)
        ts.emplace_back([&, i] {
            auto r = loadTitleRules();
            sizes[i] = r.ok() ? r->TaiwanVocabulary.size() : 0;
        });
    for (auto& t : ts) t.join();
    for (auto s : sizes) EXPECT_EQ(s, sizes[0]);
    EXPECT_GT(sizes[0], 0u);
}

// ---- the shipped document ----

TEST(TitleRulesShipped, TwoModesInOrder) {
    auto modes = ListTitleModes();
    ASSERT_TRUE(modes.ok()) << modes.errorText();
    std::vector<TitleModeInfo> want = {
        {"rocket-keyword-rich", "关键词丰富", "围绕核心品名补充更多搜索词。", true},
        {"no-bracket-four-part", "无括号四段式", "核心品名、规格、卖点、使用情境按顺序展开。", false},
    };
    EXPECT_EQ(*modes, want);
}

TEST(TitleRulesShipped, PromptsCarryTheirPlaceholders) {
    auto rules = shippedRules();
    const auto& rocket = rules.ModePrompts["rocket-keyword-rich"];
    for (const char* ph : {"{{商品原标题}}", "{{Shopee推荐关键词}}", "{{商品补充要求}}", "{{最小长度}}", "{{最大长度}}"})
        EXPECT_NE(rocket.UserPrompt.find(ph), std::string::npos) << ph;
    const auto& four = rules.ModePrompts["no-bracket-four-part"];
    for (const char* ph : {"{{商品原标题}}", "{{Shopee推荐关键词}}", "{{商品补充要求}}", "{{搜索量}}", "{{相关性}}"})
        EXPECT_NE(four.UserPrompt.find(ph), std::string::npos) << ph;
    EXPECT_EQ(four.UserPrompt.find("{{最小长度}}"), std::string::npos);
    for (const auto* m : {&rocket, &four}) {
        EXPECT_FALSE(m->SystemPrompt.empty());
        EXPECT_FALSE(m->Examples.empty());
        for (const auto& e : m->Examples) EXPECT_FALSE(isBlank(e));
    }
}

TEST(TitleRulesShipped, EveryVocabularyLineIsAPairOrDeliberatelyRefused) {
    auto rules = shippedRules();
    auto accepted = buildVocabPairs(rules.TaiwanVocabulary);
    std::set<std::pair<std::string, std::string>> acceptedSet;
    for (auto& p : accepted) acceptedSet.insert({p.left, p.right});
    for (const auto& raw : split(rules.TaiwanVocabulary, "\n")) {
        auto line = trimSpace(raw);
        if (line.empty()) continue;
        SCOPED_TRACE(line);
        auto bar = line.find('|');
        ASSERT_NE(bar, std::string::npos);
        auto left = trimSpace(line.substr(0, bar)), right = trimSpace(line.substr(bar + 1));
        EXPECT_FALSE(left.empty());
        EXPECT_FALSE(right.empty());
        bool refusedByCharacters = false;
        for (const char* c : {"/", "、", ",", "(", ")", "（", "）", "【", "】", "[", "]"})
            if (line.find(c) != std::string::npos) refusedByCharacters = true;
        EXPECT_TRUE(acceptedSet.count({left, right}) || refusedByCharacters || left == right);
    }
}

TEST(TitleRulesShipped, NoLeftSideHasTwoRightSides) {
    std::map<std::string, std::string> seen;
    for (auto& p : buildVocabPairs(shippedRules().TaiwanVocabulary)) {
        auto [it, fresh] = seen.emplace(p.left, p.right);
        EXPECT_TRUE(fresh || it->second == p.right) << p.left << ": " << it->second << " / " << p.right;
    }
}

// Depends on the full vocabulary data, not on code.
TEST(TitleRulesShipped, DataHoldsAtLeastAThousandPairs) {
    EXPECT_GE(buildVocabPairs(shippedRules().TaiwanVocabulary).size(), 1000u);
}

TEST(TitleRulesShipped, BuiltInListsDoTheirJob) {
    auto rules = shippedRules();
    auto forbidden = split(rules.ForbiddenWords, "\n");
    for (auto& w : forbidden) w = trimSpace(w);
    for (const char* w : {"品牌", "牌"})
        EXPECT_NE(std::find(forbidden.begin(), forbidden.end(), w), forbidden.end()) << w;

    auto a = postProcessTitle("充电宝收纳包", rules.TaiwanVocabulary, rules.ForbiddenWords, true, true);
    EXPECT_EQ(a.title, "行動電源收納袋");
    auto b = postProcessTitle("5 号电池", rules.TaiwanVocabulary, rules.ForbiddenWords, true, true);
    EXPECT_EQ(b.title, "3 號電池");
    auto c = postProcessTitle("品牌 收納袋 牌子", rules.TaiwanVocabulary, rules.ForbiddenWords, false, true);
    ASSERT_GE(c.stripped.size(), 2u);
    auto pos = [&](const char* w) { return std::find(c.stripped.begin(), c.stripped.end(), w) - c.stripped.begin(); };
    EXPECT_LT(pos("品牌"), pos("牌"));
    EXPECT_LT(pos("牌"), static_cast<long>(c.stripped.size()));
    EXPECT_EQ(c.title.find("牌"), std::string::npos);
}

TEST(TitlePostProcess, UserListsReplaceTheBuiltInOnes) {
    // The choice between a setting and the built-in text is the operation's;
    // here: a user vocabulary knows nothing of the built-in pairs.
    auto rules = shippedRules();
    auto user = postProcessTitle("充电宝收纳包 塑料袋", "塑料袋 | 膠袋", "", true, false);
    EXPECT_EQ(user.title, "充电宝收纳包 膠袋");
    auto builtIn = postProcessTitle("充电宝收纳包", rules.TaiwanVocabulary, "", true, false);
    EXPECT_EQ(builtIn.title, "行動電源收納袋");
}

// ---- records ----

TEST(TitleRecords, JsonKeysAndZeroValues) {
    OptimizeTitleReq req = json::parse(R"({"mode":"m","title":"t","minLen":40})").get<OptimizeTitleReq>();
    EXPECT_EQ(req, (OptimizeTitleReq{"m", "t", "", "", 40, 0, ""}));
    OptimizeTitleReq full{"m", "t", "k", "r", 1, 2, "p"};
    EXPECT_EQ(json(full).get<OptimizeTitleReq>(), full);
    EXPECT_EQ(json(full).dump(),
              R"({"keywords":"k","maxLen":2,"minLen":1,"mode":"m","prefix":"p","requirements":"r","title":"t"})");
    EXPECT_ANY_THROW(json::parse(R"({"minLen":"40"})").get<OptimizeTitleReq>());
    EXPECT_ANY_THROW(json::parse(R"({"maxLen":4.5})").get<OptimizeTitleReq>());

    EXPECT_EQ(json(OptimizeTitleResp{"a", "b", {}}).dump(), R"({"raw":"b","stripped":null,"title":"a"})");
    EXPECT_EQ(json(OptimizeTitleResp{"a", "b", {"品牌"}}).dump(), R"({"raw":"b","stripped":["品牌"],"title":"a"})");
    EXPECT_EQ(json::parse(R"({"stripped":null})").get<OptimizeTitleResp>(), OptimizeTitleResp{});

    TitleModeInfo m{"k", "d", "h", true};
    EXPECT_EQ(json(m).dump(), R"({"clientHint":"h","displayName":"d","key":"k","recommended":true})");
    EXPECT_EQ(json(m).get<TitleModeInfo>(), m);
}

// ---- Taiwan traditional characters ----

TEST(TitleTraditional, SimplifiedWordsConvertTraditionalStay) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"充电宝 头发 面包机 后盖", "充電寶 頭髮 麵包機 後蓋"},
        {"收纳包 大容量 旅行 整理袋", "收納包 大容量 旅行 整理袋"},
        // Traditional titles pass unchanged, shared characters included.
        {"台灣現貨 後背包 行動電源 皇后 公里 乾燥 干擾 北斗", "台灣現貨 後背包 行動電源 皇后 公里 乾燥 干擾 北斗"},
        {"面包 台灣 后背包", "面包 台灣 后背包"},  // no simplified-only character: left as written
        // One simplified-only character converts its own word only.
        {"台灣 现货", "台灣 現貨"},
        {"USB 充電線 1.5m 【快充】 100%", "USB 充電線 1.5m 【快充】 100%"},
        {"  兩端\u3000空白  ", "  兩端\u3000空白  "},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto got = toTaiwanTraditional(c.in);
        ASSERT_TRUE(got.ok()) << got.errorText();
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(TitleConfig, TraditionalSettingDefaultsOnAndTravels) {
    EXPECT_TRUE(AppConfig::defaults().TitleTraditionalEnabled);
    EXPECT_FALSE(zeroConfig().TitleTraditionalEnabled);
    auto j = configToJson(AppConfig::defaults());
    std::vector<std::string> keys;
    for (auto& [k, _] : j.items()) keys.push_back(k);
    auto at = std::find(keys.begin(), keys.end(), "titleTraditionalEnabled");
    ASSERT_NE(at, keys.end());
    EXPECT_EQ(*(at - 1), "titleVocab");
    EXPECT_EQ(*(at + 1), "forbiddenEnabled");
    EXPECT_FALSE(configFromJson(json::parse(R"({"titleTraditionalEnabled": false})"), AppConfig::defaults())
                     .TitleTraditionalEnabled);
    EXPECT_TRUE(json::parse(R"({"titleTraditionalEnabled": true})").get<AppConfig>().TitleTraditionalEnabled);
}
