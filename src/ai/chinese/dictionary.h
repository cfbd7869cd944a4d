// OpenCC's conversion worked from its dictionaries in text form (one
// "key<TAB>value value…" line per entry, as Debian's opencc_dict writes them),
// for builds without the library. It follows what the library does for a
// configuration of maximum-match segmentation and a chain of dictionary
// steps; the tests compare it with the library byte for byte.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace nimbra {

// One dictionary. Keys and values point into the text it was read from,
// which must outlive it.
class TextDictionary {
public:
    explicit TextDictionary(std::string_view text);

    // The values of exactly this key; empty when there is none.
    std::span<const std::string_view> find(std::string_view key) const;
    // The longest key that `text` starts with, as an entry; none when no key
    // matches.
    struct Match {
        std::string_view key;
        std::string_view first;  // the first value, or the key when it has none
    };
    std::optional<Match> longestPrefix(std::string_view text) const;
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string_view key;
        uint32_t values = 0, count = 0;  // a range of values_
    };
    std::vector<Entry> entries_;
    std::vector<std::string_view> values_;
    std::unordered_map<std::string_view, uint32_t> index_;
    // The longest key in bytes for each first character, so that a lookup
    // tries only the lengths that can match.
    std::unordered_map<std::string_view, uint32_t> longestFor_;
};

// A configuration: OpenCC's JSON with "mmseg" segmentation over one
// dictionary and a conversion chain of dictionaries and groups of them.
class DictionaryConverter {
public:
    // The text of a dictionary the configuration names ("STPhrases.ocd2");
    // none when it is missing. The text must outlive the converter.
    using DictionaryText = std::function<std::optional<std::string_view>(std::string_view file)>;
    static Result<std::unique_ptr<DictionaryConverter>> open(std::string_view configJson, const DictionaryText& dictText);

    // As the library converts: segments, then each step in turn over each
    // segment; characters no dictionary has pass through. The text ends at
    // its first NUL, as a C string does for the library.
    // Throws std::runtime_error on a byte that cannot start a UTF-8
    // character, as the library refuses it.
    std::string convert(std::string_view text) const;

    // The values the first step's last dictionary (its character table)
    // gives for exactly `key`.
    std::span<const std::string_view> characterForms(std::string_view key) const;

private:
    using Group = std::vector<const TextDictionary*>;
    std::vector<std::unique_ptr<TextDictionary>> dicts_;
    const TextDictionary* segmentation_ = nullptr;
    std::vector<Group> chain_;
};

// The title step's conversion (see toTaiwanTraditional) over an "s2tw"
// converter, and the search folding (see FoldSearchTexts) over a "tw2s" one.
Result<std::string> taiwanTraditionalWith(const DictionaryConverter& conv, std::string_view text);
Result<std::vector<std::string>> foldSearchTextsWith(const DictionaryConverter& conv,
                                                     const std::vector<std::string>& texts);

}  // namespace nimbra
