// The keyword library: hot search words with their search index, imported
// from the keyword site's exported workbooks and kept in one file shared by
// every profile ("keyword_library.json" in the data folder).
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nimbra {

struct KeywordLib {
    std::string Word;       // "word": the key, compared exactly
    int64_t SearchIdx = 0;  // "searchIdx": parseIntSafe(SearchVal)
    std::string SearchVal;  // "searchVal": the index cell as written, trimmed
    std::string ItemCount;  // "itemCount": product-count cell, "" without the column
    std::string Cat;        // "cat": category cell, "" without the column
    bool operator==(const KeywordLib&) const = default;
};
void to_json(json& j, const KeywordLib& k);
void from_json(const json& j, KeywordLib& k);

// Header cell normal form: trimmed, lower-cased, without spaces, tabs and
// no-break spaces, traditional forms of the header words made simplified.
std::string normHeader(std::string_view text);
bool containsAny(std::string_view text, std::span<const std::string_view> terms);
// "," and spaces removed, then a decimal integer with an optional sign;
// anything else is 0; out-of-range values clamp to the 64-bit range.
int64_t parseIntSafe(std::string_view text);

// The header is looked for in this many leading rows.
constexpr size_t kKeywordHeaderRows = 12;
Result<std::vector<KeywordLib>> parseKeywordExcel(const std::string& path);

std::filesystem::path kwLibPath();
// The stored library; missing, unreadable or undecodable files give [].
std::vector<KeywordLib> loadKeywordLib();
Status saveKeywordLib(const std::vector<KeywordLib>& list);

// Merges parsed rows into the stored list: a new word is added, a present
// one is replaced only by a strictly higher index. The result is ordered by
// index, highest first (stable).
struct KeywordMerge {
    int added = 0;
    std::vector<KeywordLib> list;
};
KeywordMerge mergeKeywords(const std::vector<KeywordLib>& stored, const std::vector<KeywordLib>& parsed);

// Parses, merges, saves and answers {"added","total","list"} as JSON text.
// A stored file that exists but does not decode is copied aside first (its
// path is answered as "keptAside") so the seller never loses it.
Result<std::string> importKeywordFile(const std::string& path);

Result<std::string> openKeywordExcelDialog();

// Bound operations.
// Empty text when the dialog was cancelled.
Result<std::string> ImportKeywordLibrary();
// The stored library as JSON text; "[]" when it is missing or damaged.
std::string LoadKeywordLibrary();

}  // namespace nimbra
