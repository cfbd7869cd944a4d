// A model's title answer after post-processing: fences, quotes, forbidden
// words, the vocabulary (its text is a setting) and the Taiwan conversion.
#include <fuzzer/FuzzedDataProvider.h>

#include "common/strings.h"
#include "store/config.h"
#include "fuzz_common.h"
#include "store/title_rules.h"
#include "ai/title.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    bool vocabOn = fdp.ConsumeBool(), forbiddenOn = fdp.ConsumeBool(), traditional = fdp.ConsumeBool();
    // The vocabulary is the seller's own setting, the built-in one by
    // default. Chained pairs (a|bb, b|cc, ...) grow a title exponentially
    // by design, so fuzzed vocabularies stay short.
    static const TitleRules builtin = loadTitleRules().value();
    // The built-in lists are large and slow under instrumentation: 1 in 32.
    bool own = fdp.ConsumeIntegralInRange<int>(0, 31) != 0;
    std::string vocab = own ? fdp.ConsumeRandomLengthString(48) : builtin.TaiwanVocabulary;
    std::string forbidden = own ? fdp.ConsumeRandomLengthString(256) : builtin.ForbiddenWords;
    std::string answer = fdp.ConsumeRemainingBytesAsString();

    auto pairs = buildVocabPairs(vocab);
    for (size_t i = 0; i < pairs.size(); i++) {
        FUZZ_CHECK(!pairs[i].left.empty() && !pairs[i].right.empty() && pairs[i].left != pairs[i].right);
        if (i) FUZZ_CHECK(utf8Count(pairs[i - 1].left) >= utf8Count(pairs[i].left));
    }
    auto clean = postProcessTitle(answer, vocab, forbidden, vocabOn, forbiddenOn);
    if (traditional) (void)toTaiwanTraditional(clean.title);
    return 0;
}
