// Number-format codes from a workbook's styles, applied to any number, and
// cell references.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_common.h"
#include "workbook/xlsx_numfmt.h"
#include "workbook/xlsx_reader.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    double v = fdp.ConsumeFloatingPoint<double>();
    if (fdp.ConsumeBool()) v = fdp.ConsumeIntegralInRange<int64_t>(-3000000, 3000000) / 64.0;
    int id = fdp.ConsumeIntegralInRange<int>(-1, 200);
    bool date1904 = fdp.ConsumeBool();
    std::string code = fdp.ConsumeRemainingBytesAsString();

    std::string shown = xlsx::formatNumber(v, id, code, date1904);
    FUZZ_CHECK(shown.size() < (1u << 20));
    auto f = xlsx::NumFormat::compile(code);
    (void)f.format(v, date1904);
    (void)xlsx::formatGeneral(v);
    (void)xlsx::builtinFormatCode(id);

    uint32_t col = 0, row = 0;
    if (xlsx::parseCellRef(code, col, row)) FUZZ_CHECK(col < xlsx::kMaxCols && row < xlsx::kMaxRows);
    return 0;
}
