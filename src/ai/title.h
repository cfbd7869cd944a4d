// Title optimisation: one chat-completion call driven by the built-in
// title-rules document, then the clean-up of the answer (fences and marks,
// forbidden words, mainland-to-Taiwan vocabulary, Taiwan traditional
// characters), an optional prefix and the length cut.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "store/title_rules.h"

namespace nimbra {

struct AppConfig;

struct TitleModeInfo {
    std::string Key;
    std::string DisplayName;
    std::string ClientHint;
    bool Recommended = false;
    bool operator==(const TitleModeInfo&) const = default;
};
void to_json(json& j, const TitleModeInfo& m);
void from_json(const json& j, TitleModeInfo& m);

struct OptimizeTitleReq {
    std::string Mode;
    std::string Title;
    std::string Keywords;
    std::string Requirements;
    int MinLen = 0;
    int MaxLen = 0;
    std::string Prefix;
    bool operator==(const OptimizeTitleReq&) const = default;
};
void to_json(json& j, const OptimizeTitleReq& r);
void from_json(const json& j, OptimizeTitleReq& r);

struct OptimizeTitleResp {
    std::string Title;
    std::string Raw;
    std::vector<std::string> Stripped;  // "stripped" is null when empty
    bool operator==(const OptimizeTitleResp&) const = default;
};
void to_json(json& j, const OptimizeTitleResp& r);
void from_json(const json& j, OptimizeTitleResp& r);

// An answer holds one short title; up to 25 calls run at once, so what one
// may hold stays small.
constexpr size_t kChatBodyCap = 1u << 20;
constexpr auto kChatTimeout = std::chrono::seconds(120);
constexpr const char* kDefaultTitleModel = "gpt-4o-mini";

// Bound operations (the settings snapshot is the caller's).
Result<std::vector<TitleModeInfo>> ListTitleModes();
Result<OptimizeTitleResp> OptimizeTitle(const AppConfig& cfg, const OptimizeTitleReq& req);


// The same operations on given rules.
std::vector<TitleModeInfo> listTitleModesOf(const TitleRules& rules);
Result<OptimizeTitleResp> optimizeTitleWith(const TitleRules& rules, const AppConfig& cfg,
                                            const OptimizeTitleReq& req);

// One chat-completion exchange with the title key, base URL and model of
// the settings; the answer's text, trimmed.
Result<std::string> chatComplete(const AppConfig& cfg, const std::string& system, const std::string& user);

struct CleanTitle {
    std::string title;
    std::vector<std::string> stripped;  // forbidden words found, in removal order
    bool operator==(const CleanTitle&) const = default;
};
// Fence lines, surrounding quotes and marks, then forbidden words (longest
// first), then the vocabulary pairs.
CleanTitle postProcessTitle(std::string_view answer, std::string_view vocabText, std::string_view forbiddenText,
                            bool vocabOn, bool forbiddenOn);

struct VocabPair {
    std::string left;
    std::string right;
    bool operator==(const VocabPair&) const = default;
};
// Pairs of a vocabulary text, longest left side first. Lines that list
// alternatives or carry a note are left out whole.
std::vector<VocabPair> buildVocabPairs(std::string_view text);

// Splits at runs of Unicode white space and joins with single spaces.
std::string collapseSpace(std::string_view s);

// Converts the words that still hold simplified-only characters to Taiwan
// traditional characters (OpenCC "s2tw.json"); words without such a
// character, traditional ones included, are left exactly as they are.
Result<std::string> toTaiwanTraditional(std::string_view text);

// A title the seller edited, in the Taiwan wording a model's answer gets:
// the vocabulary (the setting's, else the built-in one) and the Taiwan
// traditional characters, each when switched on. Nothing else is changed.
Result<std::string> taiwanWordingWith(const TitleRules& rules, const AppConfig& cfg, std::string_view text);
Result<std::string> ConvertEditedTitle(const AppConfig& cfg, const std::string& text);

// Texts folded to simplified characters (OpenCC "tw2s.json"), so that a
// search matches across simplified and traditional forms; texts without a
// non-ASCII character come back as they are.
Result<std::vector<std::string>> FoldSearchTexts(const std::vector<std::string>& texts);

}  // namespace nimbra
