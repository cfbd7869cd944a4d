// A streaming xlsx reader (libzip + expat) that yields each sheet's rows as
// the texts the cells display. Workbooks come from outside, so every size is
// capped and nothing in the file is trusted: entry names are only looked up,
// never used as paths; DTDs are refused; inflated bytes are counted as they
// come out of the decompressor, not as the archive declares them.
//
// Errors carry only the cause; callers wrap them ("打开 xlsx 失败：…" for
// open(), "读取工作表失败：…" for rows()).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nimbra::xlsx {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// A sheet's displayed texts, kept compactly: each shared string is stored
// once and cells only point at it; other texts sit in one buffer; a cell is
// its column and where its text is. Row i is the sheet's row i+1; a row is as
// wide as its last non-empty cell; trailing empty rows are dropped.
class Sheet {
public:
    size_t rowCount() const { return rowStart_.empty() ? 0 : rowStart_.size() - 1; }
    // Slots of row r: its last non-empty column + 1 (0 for an empty row).
    size_t width(size_t r) const;
    // Text at row r, column c; empty outside the row.
    std::string_view cell(size_t r, size_t c) const;
    // f(column, text) for each non-empty cell of row r, left to right.
    template <class F>
    void forEach(size_t r, F&& f) const {
        if (r >= rowCount()) return;
        for (uint32_t i = rowStart_[r]; i < rowStart_[r + 1]; i++) f(cells_[i].col, text(cells_[i]));
    }
    Row row(size_t r) const;
    Rows toRows() const;
    static Sheet fromRows(const Rows& rows);

    // Building, in any order; a later text for the same cell wins.
    struct Builder;
    static constexpr size_t kMaxArena = 0x80000000u;  // bytes per text buffer

private:
    struct Cell {
        uint32_t col, off, len;  // off's top bit: in own_ rather than shared_
    };
    static constexpr uint32_t kOwn = 0x80000000u;
    std::string_view text(const Cell& c) const {
        const std::string& a = (c.off & kOwn) ? own_ : *shared_;
        return std::string_view(a.data() + (c.off & ~kOwn), c.len);
    }
    std::shared_ptr<const std::string> shared_;  // a reader's shared strings, shared by its sheets
    std::string own_;
    std::vector<Cell> cells_;
    std::vector<uint32_t> rowStart_;  // rowCount()+1 entries into cells_
};

struct Limits {
    size_t maxEntries = 10000;                     // zip entries
    uint64_t maxInflatedTotal = 1ull << 30;        // bytes inflated across all parts read
    uint64_t ratioFloor = 4ull << 20;              // an entry may inflate this much before the ratio counts
    uint64_t maxRatio = 250;                       // inflated / compressed, per entry
    uint64_t maxCells = 8ull << 20;                // cell slots placed, gaps included
    uint64_t maxTextBytes = 512ull << 20;          // shared strings plus cell texts
};

// Excel's sheet bounds; references beyond them are refused.
constexpr uint32_t kMaxRows = 1048576;
constexpr uint32_t kMaxCols = 16384;

class Reader {
public:
    // Opens the archive and reads the workbook part and its relationships.
    static Result<std::unique_ptr<Reader>> open(const std::string& path, const Limits& limits = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Sheet names in workbook order.
    const std::vector<std::string>& sheetNames() const;

    // All rows of a sheet as displayed texts. Row i is the sheet's row i+1;
    // cells sit at their column (gaps are empty texts); trailing empty cells
    // and trailing empty rows are dropped.
    Result<Rows> rows(size_t sheet);
    // The same, kept compactly.
    Result<Sheet> sheet(size_t sheet);

    struct Impl;

private:
    explicit Reader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Opens a workbook and reads its first sheet: sheet name and rows. The error
// texts are the wrapped ones callers show ("打开 xlsx 失败：…",
// "xlsx 没有工作表", "读取工作表失败：…").
struct FirstSheet {
    std::string name;
    Rows rows;
};
Result<FirstSheet> readFirstSheet(const std::string& path, const Limits& limits = {});
struct CompactFirstSheet {
    std::string name;
    Sheet sheet;
};
Result<CompactFirstSheet> readFirstSheetCompact(const std::string& path, const Limits& limits = {});

// Display text of a number under an Excel number format (id and code; the
// code wins when not empty). Unknown formats show as General.
std::string formatNumber(double v, int numFmtId, const std::string& code, bool date1904 = false);
// General: plain digits, no exponent, at most 15 significant digits.
std::string formatGeneral(double v);

// "AB12" -> column 27, row 11 (both from 0). False for anything else or out
// of Excel's bounds.
bool parseCellRef(std::string_view ref, uint32_t& col, uint32_t& row);

}  // namespace nimbra::xlsx
