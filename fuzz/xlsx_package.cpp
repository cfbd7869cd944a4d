// A workbook file as it arrives: any bytes, read as an xlsx package.
#include "xlsx_read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nimbra::fuzz::readAllSheets(nimbra::fuzz::scratchFile(nimbra::fuzz::bytes(data, size), "book.xlsx"));
    return 0;
}
