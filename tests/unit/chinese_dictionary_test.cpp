// The converter over OpenCC's dictionaries in text form (the Windows build's)
// against Debian's libopencc, which the Linux build uses: byte for byte, over
// the title vocabulary, the title tests' texts, every dictionary entry and
// random mixtures.
#include <gtest/gtest.h>

#include <opencc/Config.hpp>
#include <opencc/Converter.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "ai/chinese/dictionary.h"
#include "ai/title.h"
#include "common/embedded.h"
#include "common/strings.h"
#include "store/title_rules.h"

using namespace nimbra;

namespace {

// The embedded configurations, read the way the Windows build reads them.
std::unique_ptr<DictionaryConverter> embeddedConverter(const std::string& config) {
    const auto* f = embedded::openccFile(config);
    EXPECT_NE(f, nullptr) << config;
    if (!f) return nullptr;
    auto conv = DictionaryConverter::open(f->data, [](std::string_view file) {
        const auto* d = embedded::openccFile(std::string(file.substr(0, file.rfind('.'))) + ".txt");
        return d ? std::optional<std::string_view>(d->data) : std::nullopt;
    });
    EXPECT_TRUE(conv.ok()) << conv.errorText();
    return conv.ok() ? std::move(conv).value() : nullptr;
}

// Keys and values of each embedded dictionary.
std::vector<std::vector<std::string>> dictionaryWords(bool keys) {
    std::vector<std::vector<std::string>> out;
    for (const char* name : {"STPhrases", "STCharacters", "TWVariants", "TWVariantsRevPhrases", "TWVariantsRev",
                             "TSPhrases", "TSCharacters"}) {
        const auto* f = embedded::openccFile(std::string(name) + ".txt");
        EXPECT_NE(f, nullptr) << name;
        if (!f) continue;
        auto& words = out.emplace_back();
        std::istringstream in{std::string(f->data)};
        for (std::string line; std::getline(in, line);) {
            auto tab = line.find('\t');
            if (tab == std::string::npos) continue;
            if (keys) {
                words.push_back(line.substr(0, tab));
                continue;
            }
            std::istringstream values(line.substr(tab + 1));
            for (std::string v; values >> v;) words.push_back(v);
        }
    }
    return out;
}

bool hasNonAscii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The titles' own texts: the built-in rules (prompts, examples, vocabulary
// and both its sides, forbidden words) and the Chinese lines and literals of
// the tests and fakes that drive the title step and the keywords.
std::vector<std::string> titleTexts() {
    std::vector<std::string> out;
    auto addLines = [&](std::string_view text) {
        std::istringstream in{std::string(text)};
        for (std::string line; std::getline(in, line);)
            if (hasNonAscii(line)) out.push_back(line);
    };
    auto rules = loadTitleRules();
    EXPECT_TRUE(rules.ok()) << rules.errorText();
    if (rules.ok()) {
        for (const auto& [name, mode] : rules->ModePrompts) {
            for (const auto& t : {mode.DisplayName, mode.ClientHint, mode.SystemPrompt, mode.UserPrompt}) {
                out.push_back(t);
                addLines(t);
            }
            for (const auto& e : mode.Examples) out.push_back(e);
        }
        addLines(rules->TaiwanVocabulary);
        addLines(rules->ForbiddenWords);
        for (const auto& p : buildVocabPairs(rules->TaiwanVocabulary)) {
            out.push_back(p.left);
            out.push_back(p.right);
        }
    }
    std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    for (const char* file : {"tests/unit/title_test.cpp", "tests/unit/title_wording_test.cpp",
                             "tests/integration/title_test.cpp", "tests/integration/keyword_library_test.cpp",
                             "tests/integration/keyword_capture_test.cpp", "tests/fakes/fake_chat.cpp",
                             "tests/fakes/sample_catalog.cpp", "tests/fakes/fake_zhixia.cpp",
                             "tests/e2e/titles.test.js"}) {
        std::ifstream in(std::filesystem::path(NIMBRA_SOURCE_DIR) / file, std::ios::binary);
        EXPECT_TRUE(in) << file;
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        addLines(s);
        for (std::sregex_iterator it(s.begin(), s.end(), literal), end; it != end; ++it)
            if (hasNonAscii((*it)[1].str())) out.push_back((*it)[1].str());
    }
    return out;
}

// Mixtures of dictionary keys and values, whole or cut (so that phrases of
// one dictionary straddle those of another), with ASCII, digits,
// punctuation, spaces and characters no dictionary has (four-byte ones
// included). Each piece takes a dictionary first, so small ones take part.
std::vector<std::string> randomTexts(size_t count, const std::vector<std::vector<std::string>>& dicts) {
    static const std::vector<std::string> other = {
        "a", "Z", "USB", "iPhone", "0", "7", "1.5m", "100%", " ", "  ", "\u3000", "\t", "-", "/", "|", "(", ")",
        "【", "】", "，", "。", "！", "、", "「", "」", "～", "é", "ß", "Ω", "한", "の", "😀", "🇹🇼", "𠀀", "𪚥",
        "\u0301", "\u200b", "丨", "龘", "〇"};
    std::mt19937 rng(20240611);
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string s;
        size_t parts = 1 + rng() % 12;
        for (size_t p = 0; p < parts; ++p) {
            if (rng() % 4 == 0) {
                s += other[rng() % other.size()];
                continue;
            }
            const auto& words = dicts[rng() % dicts.size()];
            auto cps = utf8Decode(words[rng() % words.size()]);
            size_t from = 0, to = cps.size();
            if (cps.size() > 1 && rng() % 2) (rng() % 2 ? from : to) = 1 + rng() % (cps.size() - 1);
            s += utf8Encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(from),
                                                  cps.begin() + static_cast<std::ptrdiff_t>(to)));
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

// Each text through both converters of both configurations the program uses,
// and through the title step and the search folding built on each.
TEST(ChineseDictionary, ConvertsAsLibopencc) {
    auto s2tw = embeddedConverter("s2tw.json");
    auto tw2s = embeddedConverter("tw2s.json");
    ASSERT_TRUE(s2tw && tw2s);
    auto libS2tw = opencc::Config().NewFromFile("s2tw.json");
    auto libTw2s = opencc::Config().NewFromFile("tw2s.json");

    std::vector<std::string> texts = titleTexts();
    size_t fromTitles = texts.size();
    auto dicts = dictionaryWords(true), values = dictionaryWords(false);
    dicts.insert(dicts.end(), values.begin(), values.end());
    size_t words = 0;
    for (const auto& d : dicts) {
        texts.insert(texts.end(), d.begin(), d.end());
        words += d.size();
    }
    auto random = randomTexts(6000, dicts);
    texts.insert(texts.end(), random.begin(), random.end());
    // The library reads a C string: a NUL ends the text.
    texts.push_back(std::string("发展\0发展", 13));
    texts.push_back(std::string("\0发", 4));
    ASSERT_GT(fromTitles, 500u);
    ASSERT_GT(words, 100000u);

    size_t diffs = 0;
    for (const auto& t : texts) {
        std::string want = libS2tw->Convert(t), got = s2tw->convert(t);
        std::string wantBack = libTw2s->Convert(t), gotBack = tw2s->convert(t);
        auto title = taiwanTraditionalWith(*s2tw, t);
        auto libTitle = toTaiwanTraditional(t);
        auto fold = foldSearchTextsWith(*tw2s, {t});
        auto libFold = FoldSearchTexts({t});
        ASSERT_TRUE(title.ok() && libTitle.ok() && fold.ok() && libFold.ok()) << t;
        bool same = got == want && gotBack == wantBack && *title == *libTitle && *fold == *libFold;
        EXPECT_TRUE(same) << "text: " << t << "\ns2tw: " << got << " / " << want << "\ntw2s: " << gotBack
                          << " / " << wantBack << "\ntitle: " << *title << " / " << *libTitle;
        if (!same && ++diffs > 20) FAIL() << "more than 20 differences";
    }
    std::cout << "compared " << texts.size() << " texts: " << fromTitles << " from the titles, " << words
              << " dictionary keys and values, " << random.size() << " random, 2 with NUL\n";
}

// Bytes that cannot start a UTF-8 character are refused by both.
TEST(ChineseDictionary, RefusesWhatLibopenccRefuses) {
    auto s2tw = embeddedConverter("s2tw.json");
    ASSERT_TRUE(s2tw);
    auto lib = opencc::Config().NewFromFile("s2tw.json");
    for (std::string bad : {"\x80", "发展\xbf", "abc\xff" "def", "\xfe"}) {
        EXPECT_ANY_THROW(lib->Convert(bad)) << bad;
        EXPECT_ANY_THROW(s2tw->convert(bad)) << bad;
        auto folded = foldSearchTextsWith(*s2tw, {bad});
        EXPECT_FALSE(folded.ok()) << bad;
    }
}
