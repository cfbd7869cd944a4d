// Reads every sheet (the first four) of a workbook the way the import does
// and checks the shape the reader promises.
#pragma once
#include "fuzz_common.h"
#include "xlsx_reader.h"

namespace nimbra::fuzz {

inline void readAllSheets(const std::filesystem::path& path) {
    auto rd = xlsx::Reader::open(path.string());
    if (!rd.ok()) return;
    auto& r = *rd;
    for (size_t i = 0; i < r->sheetNames().size() && i < 4; i++) {
        auto rows = r->rows(i);
        if (!rows.ok()) continue;
        FUZZ_CHECK(rows->size() <= xlsx::kMaxRows);
        if (!rows->empty()) FUZZ_CHECK(!rows->back().empty());
        for (const auto& row : *rows) {
            FUZZ_CHECK(row.size() <= xlsx::kMaxCols);
            if (!row.empty()) FUZZ_CHECK(!row.back().empty());
        }
    }
}

}  // namespace nimbra::fuzz
