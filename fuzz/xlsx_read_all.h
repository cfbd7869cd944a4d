// Reads every sheet (the first four) of a workbook the way the import does
// and checks the shape the reader promises.
#pragma once
#include "fuzz_common.h"
#include "workbook/xlsx_reader.h"

namespace nimbra::fuzz {

// The compact reader the import uses must show the very cells the row
// reader shows.
inline void sameFirstSheet(const std::filesystem::path& path) {
    auto rows = xlsx::readFirstSheet(path.string());
    auto compact = xlsx::readFirstSheetCompact(path.string());
    FUZZ_CHECK(rows.ok() == compact.ok());
    if (!rows.ok()) return;
    FUZZ_CHECK(rows->name == compact->name);
    const auto& sheet = compact->sheet;
    FUZZ_CHECK(sheet.rowCount() == rows->rows.size());
    for (size_t r = 0; r < rows->rows.size(); r++) {
        const auto& row = rows->rows[r];
        size_t filled = 0;
        for (size_t c = 0; c < row.size(); c++) {
            FUZZ_CHECK(sheet.cell(r, c) == row[c]);
            if (!row[c].empty()) filled++;
        }
        size_t seen = 0;
        sheet.forEach(r, [&](uint32_t c, std::string_view t) {
            FUZZ_CHECK(c < row.size() && t == row[c] && !t.empty());
            seen++;
        });
        FUZZ_CHECK(seen == filled);
    }
}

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
    sameFirstSheet(path);
}

}  // namespace nimbra::fuzz
