// Simplified and Taiwan traditional characters without the OpenCC library
// (Windows): Debian's configurations and dictionaries, exported to text on
// the build host and embedded (cmake/opencc_text.cmake).
#include <memory>
#include <mutex>

#include "ai/chinese/dictionary.h"
#include "ai/title.h"
#include "common/embedded.h"

namespace nimbra {

namespace {

// A configuration's converter, opened on first use and kept; a failed open
// is tried again next time. Converting does not change it, so only the
// opening is serialised.
class EmbeddedConverter {
public:
    explicit EmbeddedConverter(std::string_view config) : config_(config) {}

    Result<const DictionaryConverter*> get() {
        std::lock_guard<std::mutex> lk(mu_);
        if (!conv_) {
            const auto* config = embedded::openccFile(config_);
            if (!config) return Error("繁体转换不可用：" + std::string(config_));
            NIMBRA_TRY(conv, DictionaryConverter::open(config->data, [](std::string_view file) {
                // "STPhrases.ocd2" is embedded as "STPhrases.txt".
                const auto* f = embedded::openccFile(std::string(file.substr(0, file.rfind('.'))) + ".txt");
                return f ? std::optional<std::string_view>(f->data) : std::nullopt;
            }));
            conv_ = std::move(conv);
        }
        return conv_.get();
    }

private:
    std::string_view config_;
    std::mutex mu_;
    std::unique_ptr<DictionaryConverter> conv_;
};

}  // namespace

Result<std::string> toTaiwanTraditional(std::string_view text) {
    static EmbeddedConverter s2tw("s2tw.json");
    NIMBRA_TRY(conv, s2tw.get());
    return taiwanTraditionalWith(*conv, text);
}

Result<std::vector<std::string>> FoldSearchTexts(const std::vector<std::string>& texts) {
    static EmbeddedConverter tw2s("tw2s.json");
    NIMBRA_TRY(conv, tw2s.get());
    return foldSearchTextsWith(*conv, texts);
}

}  // namespace nimbra
