#include "ai/chinese/words.h"

#include <algorithm>

#include "common/strings.h"

namespace nimbra {

std::string convertSimplifiedWords(std::string_view text, const ConvertText& convert,
                                   const std::function<std::vector<std::string>(const std::string&)>& forms) {
    // A character is simplified-only when the table maps it and none of its
    // traditional forms is the character itself ("发" → 發/髮; not "台",
    // whose forms include 台).
    auto hasSimplifiedOnly = [&](std::string_view word) {
        for (char32_t c : utf8Decode(word)) {
            if (c < 0x80) continue;
            std::string ch = utf8Encode(c);
            auto values = forms(ch);
            if (!values.empty() && std::find(values.begin(), values.end(), ch) == values.end()) return true;
        }
        return false;
    };
    // Words are runs of non-space characters; separators go through as they
    // are.
    auto cps = utf8Decode(text);
    std::string out;
    for (size_t i = 0; i < cps.size();) {
        bool space = isUnicodeSpace(cps[i]);
        size_t j = i;
        while (j < cps.size() && isUnicodeSpace(cps[j]) == space) ++j;
        std::string piece = utf8Encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(i),
                                                             cps.begin() + static_cast<std::ptrdiff_t>(j)));
        out += !space && hasSimplifiedOnly(piece) ? convert(piece) : piece;
        i = j;
    }
    return out;
}

std::vector<std::string> foldTexts(const std::vector<std::string>& texts, const ConvertText& convert) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
        bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        out.push_back(ascii ? t : convert(t));
    }
    return out;
}

}  // namespace nimbra
