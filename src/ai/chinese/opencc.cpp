// Simplified and Taiwan traditional characters through OpenCC's own
// configurations, as Debian installs them.
#include <opencc/Config.hpp>
#include <opencc/Conversion.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/Dict.hpp>
#include <opencc/DictEntry.hpp>
#include <opencc/DictGroup.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "ai/chinese/words.h"
#include "ai/title.h"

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
            return convertSimplifiedWords(
                text, [&](const std::string& piece) { return conv_->Convert(piece); },
                [&](const std::string& ch) {
                    auto entry = chars_->Match(ch);
                    return entry.IsNull() ? std::vector<std::string>{} : entry.Get()->Values();
                });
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
            return foldTexts(texts, [&](const std::string& t) { return conv_->Convert(t); });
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
