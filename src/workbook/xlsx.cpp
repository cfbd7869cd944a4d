#include "workbook/xlsx.h"

#include "common/json_read.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "common/paths.h"
#include "common/strings.h"
#include "log/debuglog.h"
#include "platform/platform.h"
#include "common/util.h"
#include "dialogs/dialogs.h"

namespace nimbra {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- Product JSON

void to_json(json& j, const Product& p) {
    j = json{{"id", p.id},
             {"name", p.name},
             {"images", p.images},
             {"imageCols", p.imageCols},
             {"coverUrl", p.coverUrl},
             {"rowIndex", p.rowIndex},
             {"resultUrl", p.resultUrl},
             {"replaced", p.replaced},
             {"origCover", p.origCover},
             {"newName", p.newName},
             {"newImages", p.newImages},
             {"specImages", p.specImages},
             {"specImageCols", p.specImageCols},
             {"specNewImages", p.specNewImages}};
    if (!p.origImages.empty()) j["origImages"] = p.origImages;
}

namespace {

// The page builds lists by index, so holes arrive as null: they read as "".
void getTexts(const json& j, const char* key, std::vector<std::string>& out) {
    jsonread::orThrow(jsonread::texts(j, key, out));
}

// A null column is no column.
void getInts(const json& j, const char* key, std::vector<int>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_array()) throw std::invalid_argument(key);
    for (auto& e : *it) out.push_back(e.is_number() ? static_cast<int>(e.get<double>()) : -1);
}

void getField(const json& j, const char* key, std::string& out) { jsonread::orThrow(jsonread::text(j, key, out)); }
void getField(const json& j, const char* key, bool& out) { jsonread::orThrow(jsonread::boolean(j, key, out)); }

}  // namespace

void from_json(const json& j, Product& p) {
    if (!j.is_object()) throw std::invalid_argument("商品应为对象");
    getField(j, "id", p.id);
    getField(j, "name", p.name);
    getTexts(j, "images", p.images);
    getInts(j, "imageCols", p.imageCols);
    getField(j, "coverUrl", p.coverUrl);
    if (auto it = j.find("rowIndex"); it != j.end() && it->is_number()) {
        double d = it->get<double>();
        p.rowIndex = d >= -1 && d < 2147483647.0 ? static_cast<int>(d) : -1;
    }
    getField(j, "resultUrl", p.resultUrl);
    getField(j, "replaced", p.replaced);
    getField(j, "origCover", p.origCover);
    getField(j, "newName", p.newName);
    getTexts(j, "newImages", p.newImages);
    getTexts(j, "specImages", p.specImages);
    getInts(j, "specImageCols", p.specImageCols);
    getTexts(j, "specNewImages", p.specNewImages);
    getTexts(j, "origImages", p.origImages);
}

// ---------------------------------------------------------------- import

namespace {

const char* const kIdKey = "et_title_product_id";
const char* const kNameKey = "et_title_product_name";
const char* const kCoverKey = "ps_item_cover_image";

std::string headerKey(std::string_view cell) { return toLowerASCII(trimSpaceView(cell)); }

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "et_title_option_image_<n>_for_variation_<n>"
bool isVariationKey(std::string_view k) {
    constexpr std::string_view a = "et_title_option_image_", b = "_for_variation_";
    if (!hasPrefix(k, a)) return false;
    k.remove_prefix(a.size());
    size_t i = 0;
    while (i < k.size() && k[i] >= '0' && k[i] <= '9') i++;
    if (i == 0) return false;
    k.remove_prefix(i);
    if (!hasPrefix(k, b)) return false;
    k.remove_prefix(b.size());
    return allDigits(k);
}

std::string_view cellAt(const xlsx::Sheet& sh, size_t r, int col) {
    if (col < 0) return {};
    return trimSpaceView(sh.cell(r, static_cast<size_t>(col)));
}

// findProducts with the row count the caller's rows had (hand-built rows may
// end in empty ones, which a Sheet does not keep).
Result<SheetProducts> findProductsIn(std::string sheetName, xlsx::Sheet sheet, bool needImages, std::string srcName,
                                     size_t totalRows) {
    const xlsx::Sheet& sh = sheet;
    int header = -1;
    for (size_t r = 0; r < sh.rowCount() && header < 0; r++)
        sh.forEach(r, [&](uint32_t, std::string_view c) {
            if (header < 0 && headerKey(c) == kIdKey) header = static_cast<int>(r);
        });
    if (header < 0) return Error("未找到表头行（缺少 et_title_product_id 列）");

    const auto hdr = static_cast<size_t>(header);
    auto find = [&](std::string_view key) {
        int found = -1;
        sh.forEach(hdr, [&](uint32_t c, std::string_view t) {
            if (found < 0 && headerKey(t) == key) found = static_cast<int>(c);
        });
        return found;
    };
    SheetProducts out;
    out.idCol = find(kIdKey);
    int nameCol = find(kNameKey), coverCol = find(kCoverKey);
    for (int n = 1; n <= 8; n++)
        if (int c = find("ps_item_image." + std::to_string(n)); c >= 0) out.imageCols.push_back(c);
    sh.forEach(hdr, [&](uint32_t c, std::string_view t) {
        if (isVariationKey(headerKey(t))) out.specCols.push_back(static_cast<int>(c));
    });

    int dataStart = -1;
    for (size_t r = hdr + 1; r < sh.rowCount(); r++) {
        if (!allDigits(cellAt(sh, r, out.idCol))) continue;
        if (dataStart < 0) dataStart = static_cast<int>(r);
        bool keep;
        if (needImages) {
            keep = !cellAt(sh, r, coverCol).empty();
            for (size_t k = 0; !keep && k < out.imageCols.size(); k++) keep = !cellAt(sh, r, out.imageCols[k]).empty();
        } else {
            keep = !cellAt(sh, r, nameCol).empty();
        }
        if (keep) out.rows.push_back(static_cast<uint32_t>(r));
    }

    auto st = std::make_shared<XlsxState>();
    st->sheetName = std::move(sheetName);
    st->headerIdx = header;
    st->dataStart = dataStart < 0 ? static_cast<int>(std::max(totalRows, sh.rowCount())) : dataStart;
    st->coverCol = coverCol;
    st->nameCol = nameCol;
    st->idCol = out.idCol;
    st->imageCols = out.imageCols;
    st->srcName = std::move(srcName);
    st->sheet = std::move(sheet);
    out.state = std::move(st);
    return out;
}

// Calls f(url, column) for each non-empty image of a product row: the cover
// first, then ps_item_image.1..8.
template <class F>
void eachImage(const SheetProducts& sp, size_t r, F&& f) {
    const auto& sh = sp.state->sheet;
    if (auto u = cellAt(sh, r, sp.state->coverCol); !u.empty()) f(u, sp.state->coverCol);
    for (int c : sp.imageCols)
        if (auto u = cellAt(sh, r, c); !u.empty()) f(u, c);
}

template <class F>
void eachSpecImage(const SheetProducts& sp, size_t r, F&& f) {
    for (int c : sp.specCols)
        if (auto u = cellAt(sp.state->sheet, r, c); !u.empty()) f(u, c);
}

void appendInt(std::string& out, long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace

Result<SheetProducts> findProducts(std::string sheetName, xlsx::Sheet sheet, bool needImages, std::string srcName) {
    return findProductsIn(std::move(sheetName), std::move(sheet), needImages, std::move(srcName), 0);
}

Product productAt(const SheetProducts& sp, size_t i) {
    const auto& sh = sp.state->sheet;
    size_t r = sp.rows[i];
    Product p;
    p.id = std::string(cellAt(sh, r, sp.idCol));
    p.name = std::string(cellAt(sh, r, sp.state->nameCol));
    p.coverUrl = std::string(cellAt(sh, r, sp.state->coverCol));
    eachImage(sp, r, [&](std::string_view u, int c) {
        p.images.emplace_back(u);
        p.imageCols.push_back(c);
    });
    eachSpecImage(sp, r, [&](std::string_view u, int c) {
        p.specImages.emplace_back(u);
        p.specImageCols.push_back(c);
    });
    p.rowIndex = static_cast<int>(r);
    p.origCover = p.coverUrl;
    return p;
}

size_t productsJsonSize(const SheetProducts& sp) {
    constexpr size_t kFixed = 262;  // keys, punctuation, line break, empty fields, the row number
    size_t n = 4;
    for (uint32_t r : sp.rows) {
        n += kFixed + cellAt(sp.state->sheet, r, sp.idCol).size() + cellAt(sp.state->sheet, r, sp.state->nameCol).size() +
             2 * cellAt(sp.state->sheet, r, sp.state->coverCol).size();
        eachImage(sp, r, [&](std::string_view u, int) { n += u.size() + 6; });
        eachSpecImage(sp, r, [&](std::string_view u, int) { n += u.size() + 6; });
    }
    return n + n / 32;  // escapes
}

void appendProductsJson(std::string& out, const SheetProducts& sp) {
    const auto& sh = sp.state->sheet;
    // One element per line (JSON strings hold no raw newline): the page's
    // bridge parses a large list a batch of lines at a time.
    out += "[\n";
    for (size_t i = 0; i < sp.rows.size(); i++) {
        size_t r = sp.rows[i];
        auto cover = cellAt(sh, r, sp.state->coverCol);
        if (i) out += ",\n";
        out += "{\"coverUrl\":";
        appendJsonString(out, cover);
        out += ",\"id\":";
        appendJsonString(out, cellAt(sh, r, sp.idCol));
        out += ",\"imageCols\":[";
        bool first = true;
        eachImage(sp, r, [&](std::string_view, int c) {
            if (!first) out += ',';
            first = false;
            appendInt(out, c);
        });
        out += "],\"images\":[";
        first = true;
        eachImage(sp, r, [&](std::string_view u, int) {
            if (!first) out += ',';
            first = false;
            appendJsonString(out, u);
        });
        out += "],\"name\":";
        appendJsonString(out, cellAt(sh, r, sp.state->nameCol));
        out += ",\"newImages\":[],\"newName\":\"\",\"origCover\":";
        appendJsonString(out, cover);
        out += ",\"replaced\":false,\"resultUrl\":\"\",\"rowIndex\":";
        appendInt(out, static_cast<long>(r));
        out += ",\"specImageCols\":[";
        first = true;
        eachSpecImage(sp, r, [&](std::string_view, int c) {
            if (!first) out += ',';
            first = false;
            appendInt(out, c);
        });
        out += "],\"specImages\":[";
        first = true;
        eachSpecImage(sp, r, [&](std::string_view u, int) {
            if (!first) out += ',';
            first = false;
            appendJsonString(out, u);
        });
        out += "],\"specNewImages\":[]}";
    }
    out += "\n]";
}

namespace {
ParsedExcel materialize(SheetProducts sp) {
    ParsedExcel out;
    out.products.reserve(sp.rows.size());
    for (size_t i = 0; i < sp.rows.size(); i++) out.products.push_back(productAt(sp, i));
    out.state = std::move(sp.state);
    return out;
}
}  // namespace

Result<ParsedExcel> productsFromRows(std::string sheetName, xlsx::Rows rows, bool needImages, std::string srcName) {
    size_t total = rows.size();
    auto sheet = xlsx::Sheet::fromRows(rows);
    xlsx::Rows().swap(rows);
    NIMBRA_TRY(sp, findProductsIn(std::move(sheetName), std::move(sheet), needImages, std::move(srcName), total));
    return materialize(std::move(sp));
}

Result<SheetProducts> readProducts(const std::string& path, bool needImages) {
    NIMBRA_TRY(sheet, xlsx::readFirstSheetCompact(path));
    return findProducts(std::move(sheet.name), std::move(sheet.sheet), needImages, baseName(path));
}

Result<ParsedExcel> parseExcel(const std::string& path, bool needImages) {
    NIMBRA_TRY(sp, readProducts(path, needImages));
    return materialize(std::move(sp));
}

Result<SheetProducts> pickAndParseExcel(bool needImages) {
    dbgLog("[import] pickAndParseExcel 进入 needImages={}", needImages);
    auto path = openFileDialog();
    dbgLog("[import] openFileDialog 返回 path={} err={}", quote(path.ok() ? *path : ""),
           path.ok() ? "<nil>" : path.errorText());
    if (!path.ok()) return path.error();
    if (path->empty()) return SheetProducts{};
    return readProducts(*path, needImages);
}

std::shared_ptr<const XlsxState>& Workbooks::slot(XlKind kind) {
    switch (kind) {
        case XlKind::Title: return titleXL_;
        case XlKind::Watermark: return wmXL_;
        default: return imgXL_;
    }
}

std::shared_ptr<const XlsxState> Workbooks::kept(XlKind kind) {
    std::lock_guard lk(mu_);
    return slot(kind);
}

void Workbooks::keep(XlKind kind, std::shared_ptr<const XlsxState> st) {
    std::lock_guard lk(mu_);
    slot(kind) = std::move(st);
}

std::shared_ptr<const XlsxState> keptState(Workbooks& wb, XlKind kind) { return wb.kept(kind); }

namespace {
// openExcel; `count` receives the number of products.
Result<RawJson> openCounted(Workbooks& wb, XlKind kind, size_t& count) {
    count = 0;
    NIMBRA_TRY(found, pickAndParseExcel(kind != XlKind::Title));
    if (!found.state) return RawJson{"null"};
    count = found.rows.size();
    // Only a workbook that gave products replaces the kept one, so the kept
    // workbook is always the one whose products the page lists.
    if (!found.rows.empty()) wb.keep(kind, found.state);
    RawJson out;
    // One allocation: growing would copy tens of megabytes.
    out.text.reserve(productsJsonSize(found));
    appendProductsJson(out.text, found);
    return out;
}
}  // namespace

Result<RawJson> openExcel(Workbooks& wb, XlKind kind) {
    size_t count;
    return openCounted(wb, kind, count);
}

// ---------------------------------------------------------------- export

namespace {

// An edit of a cell of the sheet. Columns outside the sheet come only from a
// malformed request and are left alone.
void setCell(const XlsxState& st, CellEdits& edits, int r, int c, const std::string& v) {
    if (r < 0 || static_cast<size_t>(r) >= st.sheet.rowCount() || c < 0 || static_cast<uint32_t>(c) >= xlsx::kMaxCols) return;
    edits[{static_cast<uint32_t>(r), static_cast<uint32_t>(c)}] = v;
}

void applyList(const XlsxState& st, CellEdits& edits, int r, const std::vector<std::string>& urls, const std::vector<int>& cols) {
    for (size_t i = 0; i < urls.size(); i++) {
        if (urls[i].empty() || i >= cols.size()) continue;
        setCell(st, edits, r, cols[i], urls[i]);
    }
}

bool inRows(const XlsxState& st, int r) { return r >= 0 && static_cast<size_t>(r) < st.sheet.rowCount(); }

// libxlsxwriter in constant-memory mode: each row goes to a temporary file as
// soon as the next one starts, so the export's memory does not grow with the
// sheet. `rowAt(i, put)` calls put(column, text) for the cells of output row
// i, left to right.
template <class RowAt>
Status writeSheet(const std::string& path, const std::string& sheetName, size_t rows, RowAt&& rowAt) {
    // libxlsxwriter creates the file only in workbook_close.
    lxw_workbook_options opt{};
    opt.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
    if (!wb) return Error("保存失败：内存不足");
    struct Free {
        lxw_workbook*& wb;
        ~Free() {
            if (wb) lxw_workbook_free(wb);
        }
    } guard{wb};
    if (!sheetName.empty()) {
        lxw_error e = workbook_validate_sheet_name(wb, sheetName.c_str());
        if (e != LXW_NO_ERROR) return Error("重命名工作表失败：" + std::string(lxw_strerror(e)));
    }
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheetName.empty() ? nullptr : sheetName.c_str());
    if (!ws) return Error("重命名工作表失败：无法创建工作表");
    std::string text;  // the writer wants NUL-terminated texts
    for (size_t r = 0; r < rows; r++) {
        lxw_error e = LXW_NO_ERROR;
        rowAt(r, [&](uint32_t c, std::string_view v) {
            if (v.empty() || e != LXW_NO_ERROR) return;
            text.assign(v);
            e = worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), text.c_str(), nullptr);
        });
        if (e != LXW_NO_ERROR) return err("写入第 {} 行失败：{}", r + 1, lxw_strerror(e));
    }
    lxw_error e = workbook_close(wb);
    wb = nullptr;  // workbook_close frees it on every path
    if (e != LXW_NO_ERROR) return Error("保存失败：" + std::string(lxw_strerror(e)));
    return {};
}

}  // namespace

namespace {

void coverAndTitleInto(CellEdits& edits, const XlsxState& st, const std::vector<Product>& products) {
    for (auto& p : products) {
        if (!inRows(st, p.rowIndex)) continue;
        if (p.replaced && !p.coverUrl.empty() && st.coverCol >= 0) setCell(st, edits, p.rowIndex, st.coverCol, p.coverUrl);
        if (!p.newName.empty() && st.nameCol >= 0) setCell(st, edits, p.rowIndex, st.nameCol, p.newName);
    }
}

void imageSetInto(CellEdits& edits, const XlsxState& st, const std::vector<Product>& products, bool withSpecs) {
    for (auto& p : products) {
        if (!inRows(st, p.rowIndex)) continue;
        applyList(st, edits, p.rowIndex, p.newImages, p.imageCols);
        if (withSpecs) applyList(st, edits, p.rowIndex, p.specNewImages, p.specImageCols);
    }
}

}  // namespace

CellEdits applyCoverAndTitle(const XlsxState& st, const std::vector<Product>& products) {
    CellEdits edits;
    coverAndTitleInto(edits, st, products);
    return edits;
}

CellEdits applyImageSet(const XlsxState& st, const std::vector<Product>& products, bool withSpecs) {
    CellEdits edits;
    imageSetInto(edits, st, products, withSpecs);
    return edits;
}

CellEdits applyReplaced(const XlsxState& st, const std::vector<Product>& products) {
    CellEdits edits;
    coverAndTitleInto(edits, st, products);
    imageSetInto(edits, st, products, false);
    return edits;
}

void applyKnown(CellEdits& edits, const XlsxState& st, const std::vector<Product>& products, const KnownChanges& known,
                bool images) {
    if (known.empty() || st.idCol < 0) return;
    auto keep = [&](int r, int c, const std::string& v) {
        if (v.empty() || c < 0 || c >= static_cast<int>(xlsx::kMaxCols)) return;
        edits.try_emplace(std::pair{static_cast<uint32_t>(r), static_cast<uint32_t>(c)}, v);
    };
    std::vector<int> cols;
    for (auto& p : products) {
        if (!inRows(st, p.rowIndex)) continue;
        auto r = static_cast<size_t>(p.rowIndex);
        auto it = known.find(std::string(cellAt(st.sheet, r, st.idCol)));
        if (it == known.end()) continue;
        const KnownChange& k = it->second;
        keep(p.rowIndex, st.nameCol, k.name);
        if (!images) continue;
        bool anyImage = std::any_of(k.images.begin(), k.images.end(), [](auto& u) { return !u.empty(); });
        if (!anyImage) {
            keep(p.rowIndex, st.coverCol, k.cover);
            continue;
        }
        // The row's images as the import lists them: the cover, then
        // ps_item_image.1..8, empty cells left out.
        cols.clear();
        if (!cellAt(st.sheet, r, st.coverCol).empty()) cols.push_back(st.coverCol);
        for (int c : st.imageCols)
            if (!cellAt(st.sheet, r, c).empty()) cols.push_back(c);
        for (size_t i = 0; i < k.images.size() && i < cols.size(); i++) keep(p.rowIndex, cols[i], k.images[i]);
    }
}

CellEdits applyRevert(const XlsxState& st, const std::vector<Product>& products) {
    CellEdits edits;
    for (auto& p : products) {
        if (!inRows(st, p.rowIndex)) continue;
        applyList(st, edits, p.rowIndex, p.origImages, p.imageCols);
        if (!p.origCover.empty() && st.coverCol >= 0) setCell(st, edits, p.rowIndex, st.coverCol, p.origCover);
    }
    return edits;
}

std::vector<uint32_t> selectRows(const XlsxState& st, const std::vector<Product>& products) {
    size_t n = st.sheet.rowCount();
    std::vector<bool> wanted(n);
    for (auto& p : products)
        if (p.rowIndex >= 0 && static_cast<size_t>(p.rowIndex) < n) wanted[static_cast<size_t>(p.rowIndex)] = true;
    size_t headEnd = static_cast<size_t>(std::max(st.headerIdx + 1, st.dataStart));
    std::vector<uint32_t> out;
    for (size_t r = 0; r < n; r++)
        if (r < headEnd || wanted[r]) out.push_back(static_cast<uint32_t>(r));
    return out;
}

Status writeWorkbook(const std::string& path, const std::string& sheetName, const std::vector<const xlsx::Row*>& rows) {
    return writeSheet(path, sheetName, rows.size(), [&](size_t r, auto&& put) {
        const auto& row = *rows[r];
        for (size_t c = 0; c < row.size(); c++) put(static_cast<uint32_t>(c), row[c]);
    });
}

Status writeWorkbook(const std::string& path, const XlsxState& st, const CellEdits& edits, const std::vector<uint32_t>& rows) {
    return writeSheet(path, st.sheetName, rows.size(), [&](size_t i, auto&& put) {
        uint32_t r = rows[i];
        auto e = edits.lower_bound({r, 0});
        auto flushBefore = [&](uint32_t col) {  // edits of columns left of col
            for (; e != edits.end() && e->first.first == r && e->first.second < col; ++e) put(e->first.second, e->second);
        };
        st.sheet.forEach(r, [&](uint32_t c, std::string_view t) {
            flushBefore(c);
            if (e != edits.end() && e->first == std::pair{r, c}) {
                put(c, e->second);
                ++e;
            } else {
                put(c, t);
            }
        });
        flushBefore(xlsx::kMaxCols);
    });
}

std::string defaultExportName(const XlsxState& st, bool watermark) {
    std::string base = st.srcName.empty() ? "商品媒体批量更新" : st.srcName;
    return base + (watermark ? "_已加水印.xlsx" : "_主图已替换.xlsx");
}

Result<std::string> saveExcel(const XlsxState& st, const CellEdits& edits, const std::vector<Product>& products,
                              const std::string& defaultName) {
    auto selected = selectRows(st, products);
    NIMBRA_TRY(path, saveFileDialog(defaultName));
    if (path.empty()) return std::string();
    NIMBRA_CHECK(writeWorkbook(path, st, edits, selected));
    return path;
}

Result<std::string> exportExcel(const XlsxState& st, const std::vector<Product>& products) {
    return saveExcel(st, applyCoverAndTitle(st, products), products, defaultExportName(st, false));
}

namespace {
Result<std::shared_ptr<const XlsxState>> need(Workbooks& wb, XlKind kind) {
    auto st = keptState(wb, kind);
    if (!st) return Error("请先导入 xlsx");
    return st;
}

CellEdits withKnown(CellEdits edits, const XlsxState& st, const std::vector<Product>& products,
                    const KnownChanges& known, bool images) {
    applyKnown(edits, st, products, known, images);
    return edits;
}
}  // namespace

Result<std::string> exportImage(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known) {
    NIMBRA_TRY(st, need(wb, XlKind::Image));
    return saveExcel(*st, withKnown(applyCoverAndTitle(*st, products), *st, products, known, true), products,
                     defaultExportName(*st, false));
}

Result<std::string> exportTitle(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known) {
    NIMBRA_TRY(st, need(wb, XlKind::Title));
    return saveExcel(*st, withKnown(applyCoverAndTitle(*st, products), *st, products, known, true), products,
                     defaultExportName(*st, false));
}

Result<std::string> exportImageSet(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known) {
    NIMBRA_TRY(st, need(wb, XlKind::Image));
    return saveExcel(*st, withKnown(applyImageSet(*st, products, false), *st, products, known, true), products,
                     defaultExportName(*st, false));
}

Result<std::string> exportRevert(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known) {
    NIMBRA_TRY(st, need(wb, XlKind::Image));
    std::string base = st->srcName.empty() ? "商品媒体批量更新" : st->srcName;
    return saveExcel(*st, withKnown(applyRevert(*st, products), *st, products, known, false), products,
                     base + "_还原.xlsx");
}

Result<std::string> exportWatermark(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known) {
    NIMBRA_TRY(st, need(wb, XlKind::Watermark));
    return saveExcel(*st, withKnown(applyImageSet(*st, products, true), *st, products, known, true), products,
                     defaultExportName(*st, true));
}

void Workbooks::offerOverwrite(const std::string& path) {
    std::lock_guard lk(mu_);
    overwrite_ = path;
}

bool Workbooks::takeOverwrite(const std::string& path) {
    std::lock_guard lk(mu_);
    if (path.empty() || path != overwrite_) return false;
    overwrite_.clear();
    return true;
}

Result<json> exportReplaced(Workbooks& wb, const std::vector<Product>& products, const std::string& confirmed,
                            const KnownChanges& known) {
    NIMBRA_TRY(st, need(wb, XlKind::Image));
    auto edits = applyReplaced(*st, products);
    applyKnown(edits, *st, products, known, true);
    auto selected = selectRows(*st, products);
    size_t headEnd = static_cast<size_t>(std::max(st->headerIdx + 1, st->dataStart));
    size_t head = std::min(headEnd, st->sheet.rowCount());
    int productRows = static_cast<int>(selected.size() - std::min(head, selected.size()));

    std::string path = confirmed;
    if (!confirmed.empty()) {
        if (!wb.takeOverwrite(confirmed)) return Error("导出失败：该文件未经确认覆盖，请重新导出");
    } else {
        NIMBRA_TRY(chosen, saveFileDialog(defaultExportName(*st, false)));
        if (chosen.empty()) return json{{"path", ""}, {"rows", 0}, {"existing", ""}};
        std::error_code ec;
        if (fs::exists(pathFromUtf8(chosen), ec) && !platform::saveDialogConfirmsOverwrite()) {
            wb.offerOverwrite(chosen);
            dbgLog("[export] 目标文件已存在，等待确认覆盖：{}", quote(chosen));
            return json{{"path", ""}, {"rows", 0}, {"existing", chosen}};
        }
        path = std::move(chosen);
    }
    // Written beside the target and renamed over it, so a failed save never
    // destroys the file that was there.
    std::string partial = path + ".partial";
    if (auto w = writeWorkbook(partial, *st, edits, selected); !w.ok()) {
        std::error_code ec;
        fs::remove(pathFromUtf8(partial), ec);
        return w.error();
    }
    std::error_code ec;
    fs::rename(pathFromUtf8(partial), pathFromUtf8(path), ec);
    if (ec) {
        fs::remove(pathFromUtf8(partial), ec);
        return err("保存失败：{}", ec.message());
    }
    dbgLog("[export] 已写入 {} 行商品：{}", productRows, quote(path));
    return json{{"path", path}, {"rows", productRows}, {"existing", ""}};
}

Result<RawJson> OpenImageExcel(Workbooks& wb) {
    dbgLog("[import] OpenImageExcel 被调用");
    size_t count;
    auto res = openCounted(wb, XlKind::Image, count);
    if (!res.ok()) {
        dbgLog("[import] OpenImageExcel 出错：{}", res.errorText());
        return res;
    }
    dbgLog("[import] OpenImageExcel 返回 {} 个商品", count);
    return res;
}

}  // namespace nimbra
