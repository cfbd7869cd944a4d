// The Taiwan wording of titles the seller edits, and the simplified folding
// of search texts.
#include <gtest/gtest.h>

#include "store/config.h"
#include "ai/title.h"

using namespace nimbra;

namespace {

TitleRules builtInRules() {
    auto rules = loadTitleRules();
    EXPECT_TRUE(rules.ok()) << rules.errorText();
    return rules.valueOr({});
}

}  // namespace

TEST(TitleEditWording, EditsGetTheVocabularyAndTraditionalCharacters) {
    auto rules = builtInRules();
    struct Case {
        const char* name;
        bool vocab, traditional;
        std::string userVocab, in, want;
    } cases[] = {
        {"both steps", true, true, "", "质量好 保温杯", "品質好 保溫杯"},
        {"everyday words", true, true, "", "短信提醒 信息 出租车 质保 默认 发货", "簡訊提醒 資訊 計程車 保固 預設 出貨"},
        {"typed spacing and marks kept", true, true, "", "  【现货】 质量好  ", "  【現貨】 品質好  "},
        {"traditional text unchanged", true, true, "", "台灣現貨 後背包 陶瓷馬克杯", "台灣現貨 後背包 陶瓷馬克杯"},
        {"characters only", false, true, "", "质量好", "質量好"},
        {"vocabulary only", true, false, "", "质量好 短信", "品質好 簡訊"},
        {"both off", false, false, "", "质量好", "质量好"},
        {"the seller's vocabulary replaces the built-in one", true, true, "质量 | 品质优良", "质量好 短信",
         "品質優良好 短信"},
        {"empty", true, true, "", "", ""},
    };
    for (const auto& c : cases) {
        AppConfig cfg = AppConfig::defaults();
        cfg.TitleVocabEnabled = c.vocab;
        cfg.TitleTraditionalEnabled = c.traditional;
        cfg.TitleVocab = c.userVocab;
        auto got = taiwanWordingWith(rules, cfg, c.in);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.errorText();
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // The operation reads the built-in rules itself.
    auto op = ConvertEditedTitle(AppConfig::defaults(), "质量好");
    ASSERT_TRUE(op.ok()) << op.errorText();
    EXPECT_EQ(*op, "品質好");
}

TEST(SearchFolding, TraditionalAndSimplifiedFoldToOneForm) {
    std::vector<std::string> in = {"保溫瓶 304不鏽鋼", "保温瓶", "臺灣現貨", "ABC-12 x", "", "手機殼 iPhone"};
    auto got = FoldSearchTexts(in);
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(*got, (std::vector<std::string>{"保温瓶 304不锈钢", "保温瓶", "台湾现货", "ABC-12 x", "", "手机壳 iPhone"}));
}
