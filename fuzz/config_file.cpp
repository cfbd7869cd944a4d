// A profile's "config.json" as found on disk (any bytes): loaded, written
// back and loaded again, which must give the same settings.
#include "store/config.h"
#include "fuzz_common.h"
#include "store/title_rules.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto path = fuzz::scratchFile(fuzz::bytes(data, size), "config.json");
    AppConfig first = loadConfig(path);
    (void)normalizeConfig(first);
    // The file's text as writeConfigFile writes it (without its fsync). The
    // built-in lists fill blank ones on load: left blank, they are not parsed
    // again on every run.
    static const TitleRules builtin = loadTitleRules().value();
    AppConfig stored = first;
    if (stored.TitleVocab == builtin.TaiwanVocabulary) stored.TitleVocab.clear();
    if (stored.ForbiddenWords == builtin.ForbiddenWords) stored.ForbiddenWords.clear();
    auto encoded = encodeConfigFile(stored);
    FUZZ_CHECK(encoded.ok());
    AppConfig second = loadConfig(fuzz::scratchFile(*encoded, "config-again.json"));
    FUZZ_CHECK(second == first);
    return 0;
}
