#include "xlsx.h"

#include "common/json_read.h"

#include <xlsxwriter.h>

#include <filesystem>
#include <set>

#include "common/strings.h"
#include "debuglog.h"
#include "platform/platform.h"
#include "util.h"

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

std::string headerKey(const std::string& cell) { return toLowerASCII(trimSpace(cell)); }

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

std::string cellAt(const xlsx::Row& row, int col) {
    if (col < 0 || static_cast<size_t>(col) >= row.size()) return "";
    return trimSpace(row[static_cast<size_t>(col)]);
}

}  // namespace

Result<ParsedExcel> productsFromRows(std::string sheetName, xlsx::Rows rows, bool needImages, std::string srcName) {
    int header = -1;
    for (size_t r = 0; r < rows.size() && header < 0; r++)
        for (auto& c : rows[r])
            if (headerKey(c) == kIdKey) {
                header = static_cast<int>(r);
                break;
            }
    if (header < 0) return Error("未找到表头行（缺少 et_title_product_id 列）");

    const auto& hdr = rows[static_cast<size_t>(header)];
    auto find = [&](std::string_view key) {
        for (size_t c = 0; c < hdr.size(); c++)
            if (headerKey(hdr[c]) == key) return static_cast<int>(c);
        return -1;
    };
    int idCol = find(kIdKey), nameCol = find(kNameKey), coverCol = find(kCoverKey);
    std::vector<int> imageCols;
    for (int n = 1; n <= 8; n++)
        if (int c = find("ps_item_image." + std::to_string(n)); c >= 0) imageCols.push_back(c);
    std::vector<int> specCols;
    for (size_t c = 0; c < hdr.size(); c++)
        if (isVariationKey(headerKey(hdr[c]))) specCols.push_back(static_cast<int>(c));

    ParsedExcel out;
    int dataStart = -1;
    for (size_t r = static_cast<size_t>(header) + 1; r < rows.size(); r++) {
        const auto& row = rows[r];
        std::string id = cellAt(row, idCol);
        if (!allDigits(id)) continue;
        if (dataStart < 0) dataStart = static_cast<int>(r);
        Product p;
        p.id = std::move(id);
        p.name = cellAt(row, nameCol);
        p.coverUrl = cellAt(row, coverCol);
        if (!p.coverUrl.empty()) {
            p.images.push_back(p.coverUrl);
            p.imageCols.push_back(coverCol);
        }
        for (int c : imageCols)
            if (auto u = cellAt(row, c); !u.empty()) {
                p.images.push_back(std::move(u));
                p.imageCols.push_back(c);
            }
        for (int c : specCols)
            if (auto u = cellAt(row, c); !u.empty()) {
                p.specImages.push_back(std::move(u));
                p.specImageCols.push_back(c);
            }
        p.rowIndex = static_cast<int>(r);
        p.origCover = p.coverUrl;
        if (needImages ? p.images.empty() : p.name.empty()) continue;
        out.products.push_back(std::move(p));
    }

    auto st = std::make_shared<XlsxState>();
    st->sheetName = std::move(sheetName);
    st->headerIdx = header;
    st->dataStart = dataStart < 0 ? static_cast<int>(rows.size()) : dataStart;
    st->coverCol = coverCol;
    st->nameCol = nameCol;
    st->srcName = std::move(srcName);
    st->rows = std::move(rows);
    out.state = std::move(st);
    return out;
}

Result<ParsedExcel> parseExcel(const std::string& path, bool needImages) {
    NIMBRA_TRY(sheet, xlsx::readFirstSheet(path));
    return productsFromRows(std::move(sheet.name), std::move(sheet.rows), needImages, baseName(path));
}

Result<ParsedExcel> pickAndParseExcel(bool needImages) {
    dbgLog("[import] pickAndParseExcel 进入 needImages={}", needImages);
    auto path = openFileDialog();
    dbgLog("[import] openFileDialog 返回 path={} err={}", quote(path.ok() ? *path : ""),
           path.ok() ? "<nil>" : path.errorText());
    if (!path.ok()) return path.error();
    if (path->empty()) return ParsedExcel{};
    return parseExcel(*path, needImages);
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

Result<json> openExcel(Workbooks& wb, XlKind kind) {
    NIMBRA_TRY(parsed, pickAndParseExcel(kind != XlKind::Title));
    if (!parsed.state) return json(nullptr);
    // Only a workbook that gave products replaces the kept one, so the kept
    // workbook is always the one whose products the page lists.
    if (!parsed.products.empty()) wb.keep(kind, parsed.state);
    return json(parsed.products);
}

// ---------------------------------------------------------------- export

namespace {

// Writes into the working copy, extending a short row. Columns outside the
// sheet come only from a malformed request and are left alone.
void setCell(xlsx::Rows& rows, int r, int c, const std::string& v) {
    if (r < 0 || static_cast<size_t>(r) >= rows.size() || c < 0 || static_cast<uint32_t>(c) >= xlsx::kMaxCols) return;
    auto& row = rows[static_cast<size_t>(r)];
    if (row.size() <= static_cast<size_t>(c)) row.resize(static_cast<size_t>(c) + 1);
    row[static_cast<size_t>(c)] = v;
}

void applyList(xlsx::Rows& rows, int r, const std::vector<std::string>& urls, const std::vector<int>& cols) {
    for (size_t i = 0; i < urls.size(); i++) {
        if (urls[i].empty() || i >= cols.size()) continue;
        setCell(rows, r, cols[i], urls[i]);
    }
}

bool inRows(const XlsxState& st, int r) { return r >= 0 && static_cast<size_t>(r) < st.rows.size(); }

}  // namespace

namespace {

void coverAndTitleInto(xlsx::Rows& rows, const XlsxState& st, const std::vector<Product>& products) {
    for (auto& p : products) {
        if (!inRows(st, p.rowIndex)) continue;
        if (p.replaced && !p.coverUrl.empty() && st.coverCol >= 0) setCell(rows, p.rowIndex, st.coverCol, p.coverUrl);
        if (!p.newName.empty() && st.nameCol >= 0) setCell(rows, p.rowIndex, st.nameCol, p.newName);
    }
}

void imageSetInto(xlsx::Rows& rows, const XlsxState& st, const std::vector<Product>& products, bool withSpecs) {
    for (auto& p : products) {
        if (!inRows(st, p.rowIndex)) continue;
        applyList(rows, p.rowIndex, p.newImages, p.imageCols);
        if (withSpecs) applyList(rows, p.rowIndex, p.specNewImages, p.specImageCols);
    }
}

}  // namespace

xlsx::Rows applyCoverAndTitle(const XlsxState& st, const std::vector<Product>& products) {
    xlsx::Rows rows = st.rows;
    coverAndTitleInto(rows, st, products);
    return rows;
}

xlsx::Rows applyImageSet(const XlsxState& st, const std::vector<Product>& products, bool withSpecs) {
    xlsx::Rows rows = st.rows;
    imageSetInto(rows, st, products, withSpecs);
    return rows;
}

xlsx::Rows applyReplaced(const XlsxState& st, const std::vector<Product>& products) {
    xlsx::Rows rows = st.rows;
    coverAndTitleInto(rows, st, products);
    imageSetInto(rows, st, products, false);
    return rows;
}

xlsx::Rows applyRevert(const XlsxState& st, const std::vector<Product>& products) {
    xlsx::Rows rows = st.rows;
    for (auto& p : products) {
        if (!inRows(st, p.rowIndex)) continue;
        applyList(rows, p.rowIndex, p.origImages, p.imageCols);
        if (!p.origCover.empty() && st.coverCol >= 0) setCell(rows, p.rowIndex, st.coverCol, p.origCover);
    }
    return rows;
}

std::vector<const xlsx::Row*> selectRows(const XlsxState& st, const xlsx::Rows& rows,
                                         const std::vector<Product>& products) {
    std::set<size_t> wanted;
    for (auto& p : products)
        if (p.rowIndex >= 0 && static_cast<size_t>(p.rowIndex) < rows.size()) wanted.insert(static_cast<size_t>(p.rowIndex));
    size_t headEnd = static_cast<size_t>(std::max(st.headerIdx + 1, st.dataStart));
    std::vector<const xlsx::Row*> out;
    for (size_t r = 0; r < headEnd && r < rows.size(); r++) out.push_back(&rows[r]);
    for (size_t r : wanted)
        if (r >= headEnd) out.push_back(&rows[r]);
    return out;
}

Status writeWorkbook(const std::string& path, const std::string& sheetName, const std::vector<const xlsx::Row*>& rows) {
    // libxlsxwriter creates the file only in workbook_close.
    lxw_workbook* wb = workbook_new(path.c_str());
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
    for (size_t r = 0; r < rows.size(); r++) {
        const auto& row = *rows[r];
        for (size_t c = 0; c < row.size(); c++) {
            if (row[c].empty()) continue;
            lxw_error e = worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), row[c].c_str(), nullptr);
            if (e != LXW_NO_ERROR) return err("写入第 {} 行失败：{}", r + 1, lxw_strerror(e));
        }
    }
    lxw_error e = workbook_close(wb);
    wb = nullptr;  // workbook_close frees it on every path
    if (e != LXW_NO_ERROR) return Error("保存失败：" + std::string(lxw_strerror(e)));
    return {};
}

std::string defaultExportName(const XlsxState& st, bool watermark) {
    std::string base = st.srcName.empty() ? "商品媒体批量更新" : st.srcName;
    return base + (watermark ? "_已加水印.xlsx" : "_主图已替换.xlsx");
}

Result<std::string> saveExcel(const XlsxState& st, const xlsx::Rows& rows, const std::vector<Product>& products,
                              const std::string& defaultName) {
    auto selected = selectRows(st, rows, products);
    NIMBRA_TRY(path, saveFileDialog(defaultName));
    if (path.empty()) return std::string();
    NIMBRA_CHECK(writeWorkbook(path, st.sheetName, selected));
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
}  // namespace

Result<std::string> exportImage(Workbooks& wb, const std::vector<Product>& products) {
    NIMBRA_TRY(st, need(wb, XlKind::Image));
    return exportExcel(*st, products);
}

Result<std::string> exportTitle(Workbooks& wb, const std::vector<Product>& products) {
    NIMBRA_TRY(st, need(wb, XlKind::Title));
    return exportExcel(*st, products);
}

Result<std::string> exportImageSet(Workbooks& wb, const std::vector<Product>& products) {
    NIMBRA_TRY(st, need(wb, XlKind::Image));
    return saveExcel(*st, applyImageSet(*st, products, false), products, defaultExportName(*st, false));
}

Result<std::string> exportRevert(Workbooks& wb, const std::vector<Product>& products) {
    NIMBRA_TRY(st, need(wb, XlKind::Image));
    std::string base = st->srcName.empty() ? "商品媒体批量更新" : st->srcName;
    return saveExcel(*st, applyRevert(*st, products), products, base + "_还原.xlsx");
}

Result<std::string> exportWatermark(Workbooks& wb, const std::vector<Product>& products) {
    NIMBRA_TRY(st, need(wb, XlKind::Watermark));
    return saveExcel(*st, applyImageSet(*st, products, true), products, defaultExportName(*st, true));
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

Result<json> exportReplaced(Workbooks& wb, const std::vector<Product>& products, const std::string& confirmed) {
    NIMBRA_TRY(st, need(wb, XlKind::Image));
    auto rows = applyReplaced(*st, products);
    auto selected = selectRows(*st, rows, products);
    size_t headEnd = static_cast<size_t>(std::max(st->headerIdx + 1, st->dataStart));
    size_t head = std::min(headEnd, rows.size());
    int productRows = static_cast<int>(selected.size() - std::min(head, selected.size()));

    std::string path = confirmed;
    if (!confirmed.empty()) {
        if (!wb.takeOverwrite(confirmed)) return Error("导出失败：该文件未经确认覆盖，请重新导出");
    } else {
        NIMBRA_TRY(chosen, saveFileDialog(defaultExportName(*st, false)));
        if (chosen.empty()) return json{{"path", ""}, {"rows", 0}, {"existing", ""}};
        std::error_code ec;
        if (fs::exists(chosen, ec) && !platform::saveDialogConfirmsOverwrite()) {
            wb.offerOverwrite(chosen);
            dbgLog("[export] 目标文件已存在，等待确认覆盖：{}", quote(chosen));
            return json{{"path", ""}, {"rows", 0}, {"existing", chosen}};
        }
        path = std::move(chosen);
    }
    // Written beside the target and renamed over it, so a failed save never
    // destroys the file that was there.
    std::string partial = path + ".partial";
    if (auto w = writeWorkbook(partial, st->sheetName, selected); !w.ok()) {
        std::error_code ec;
        fs::remove(partial, ec);
        return w.error();
    }
    std::error_code ec;
    fs::rename(partial, path, ec);
    if (ec) {
        fs::remove(partial, ec);
        return err("保存失败：{}", ec.message());
    }
    dbgLog("[export] 已写入 {} 行商品：{}", productRows, quote(path));
    return json{{"path", path}, {"rows", productRows}, {"existing", ""}};
}

Result<json> OpenImageExcel(Workbooks& wb) {
    dbgLog("[import] OpenImageExcel 被调用");
    auto res = openExcel(wb, XlKind::Image);
    if (!res.ok()) {
        dbgLog("[import] OpenImageExcel 出错：{}", res.errorText());
        return res;
    }
    dbgLog("[import] OpenImageExcel 返回 {} 个商品", res->is_array() ? res->size() : 0);
    return res;
}

}  // namespace nimbra
