// A keyword library workbook as the seller picks it: any bytes, read the way
// the keyword import reads it.
#include "fuzz_common.h"
#include "keywords/keyword_library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto path = nimbra::fuzz::scratchFile(nimbra::fuzz::bytes(data, size), "keywords.xlsx");
    auto libs = nimbra::parseKeywordExcel(path.string());
    if (!libs.ok()) FUZZ_CHECK(!libs.errorText().empty());
    return 0;
}
