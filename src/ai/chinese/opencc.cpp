// Simplified and Taiwan traditional characters through OpenCC's own
// configurations, as Debian installs them.
#include <opencc/Config.hpp>
#include <opencc/Conversion.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/Dict.hpp>
#include <opencc/DictEntry.hpp>
#include <opencc/DictGroup.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "ai/title.h"
#include "common/strings.h"

namespace nimbra {

namespace {

// One converter for the process, opened on first use; a failed open is
// tried again next time. OpenCC's objects are not documented as safe for
// concurrent use, so calls are serialised.
class TraditionalConverter {
public:
    Result<std::string> convert(std::string_view text) {
        std::lock_guard<std::mutex> lk(mu_);
        try {
            if (!conv_) open();
            // Words are runs of non-space characters; separators go through
            // as they are.
            auto cps = utf8Decode(text);
            std::string out;
            for (size_t i = 0; i < cps.size();) {
                bool space = isUnicodeSpace(cps[i]);
                size_t j = i;
                while (j < cps.size() && isUnicodeSpace(cps[j]) == space) ++j;
                std::string piece = utf8Encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(i),
                                                                     cps.begin() + static_cast<std::ptrdiff_t>(j)));
                out += !space && hasSimplifiedOnly(piece) ? conv_->Convert(piece) : piece;
                i = j;
            }
            return out;
        } catch (const std::exception& e) {
            return Error(std::string("繁体转换失败：") + e.what());
        }
    }

private:
    void open() {
        opencc::Config config;
        auto conv = config.NewFromFile("s2tw.json");
        // The first step maps simplified phrases and characters; its
        // character table tells which characters are simplified-only.
        auto steps = conv->GetConversionChain()->GetConversions();
        if (steps.empty()) throw std::runtime_error("s2tw.json: no conversion steps");
        opencc::DictPtr dict = steps.front()->GetDict();
        if (auto group = std::dynamic_pointer_cast<opencc::DictGroup>(dict); group && !group->GetDicts().empty())
            dict = group->GetDicts().back();
        conv_ = std::move(conv);
        chars_ = std::move(dict);
    }

    // A character is simplified-only when the table maps it and none of its
    // traditional forms is the character itself ("发" → 發/髮; not "台",
    // whose forms include 台).
    bool hasSimplifiedOnly(std::string_view word) const {
        for (char32_t c : utf8Decode(word)) {
            if (c < 0x80) continue;
            std::string ch = utf8Encode(c);
            auto entry = chars_->Match(ch);
            if (entry.IsNull()) continue;
            auto values = entry.Get()->Values();
            if (!values.empty() && std::find(values.begin(), values.end(), ch) == values.end()) return true;
        }
        return false;
    }

    std::mutex mu_;
    opencc::ConverterPtr conv_;
    opencc::DictPtr chars_;
};

TraditionalConverter& traditional() {
    static TraditionalConverter t;
    return t;
}

}  // namespace

Result<std::string> toTaiwanTraditional(std::string_view text) { return traditional().convert(text); }

namespace {

// Taiwan traditional to simplified for search keys; serialised like the
// converter above.
class SimplifiedFolder {
public:
    Result<std::vector<std::string>> fold(const std::vector<std::string>& texts) {
        std::lock_guard<std::mutex> lk(mu_);
        try {
            if (!conv_) conv_ = opencc::Config().NewFromFile("tw2s.json");
            std::vector<std::string> out;
            out.reserve(texts.size());
            for (const auto& t : texts) {
                bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
                out.push_back(ascii ? t : conv_->Convert(t));
            }
            return out;
        } catch (const std::exception& e) {
            return Error(std::string("简繁转换失败：") + e.what());
        }
    }

private:
    std::mutex mu_;
    opencc::ConverterPtr conv_;
};

}  // namespace

Result<std::vector<std::string>> FoldSearchTexts(const std::vector<std::string>& texts) {
    static SimplifiedFolder folder;
    return folder.fold(texts);
}

}  // namespace nimbra
