// The mass-update workbook: import into products and a kept sheet state,
// export of modified copies. Reading goes through xlsx_reader.h, writing
// through libxlsxwriter.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "workbook/xlsx_reader.h"

namespace nimbra {

// One product row as exchanged with the page. Members are named by their
// JSON keys. On decoding, null lists and null list entries read as empty.
struct Product {
    std::string id;
    std::string name;
    std::vector<std::string> images;  // cover first when present, then ps_item_image.1..8
    std::vector<int> imageCols;       // column of each entry of images
    std::string coverUrl;
    int rowIndex = 0;
    std::string resultUrl;
    bool replaced = false;
    std::string origCover;
    std::string newName;
    std::vector<std::string> newImages;  // index by index with images
    std::vector<std::string> specImages;
    std::vector<int> specImageCols;
    std::vector<std::string> specNewImages;
    std::vector<std::string> origImages;  // index by index with images: the URLs before replacement
};
void to_json(json& j, const Product& p);
void from_json(const json& j, Product& p);

// One imported workbook. Never changed once built; an import replaces the
// kept pointer as a whole.
struct XlsxState {
    std::string sheetName;
    xlsx::Sheet sheet;
    int headerIdx = 0;
    int dataStart = 0;  // first product row after the header; rows.size() when none
    int coverCol = -1;
    int nameCol = -1;
    int idCol = -1;
    std::vector<int> imageCols;  // ps_item_image.1..8 present
    std::string srcName;  // file name without folder and extension
};

struct ParsedExcel {
    std::vector<Product> products;
    std::shared_ptr<const XlsxState> state;  // null when the dialog was cancelled
};

// The products of a sheet as rows of it: what an import finds, before any
// Product is built. The texts stay in the sheet.
struct SheetProducts {
    std::shared_ptr<const XlsxState> state;  // null when the dialog was cancelled
    int idCol = -1;
    std::vector<int> imageCols;  // ps_item_image.1..8 present
    std::vector<int> specCols;   // variation image columns
    std::vector<uint32_t> rows;  // product rows, in sheet order
};
Result<SheetProducts> findProducts(std::string sheetName, xlsx::Sheet sheet, bool needImages, std::string srcName);
Product productAt(const SheetProducts& sp, size_t i);
// The products as the page receives them: a JSON array of Product records
// (equal to json(products)), written straight from the sheet with one
// record per line: "[\n{...},\n{...}\n]".
void appendProductsJson(std::string& out, const SheetProducts& sp);
// Bytes appendProductsJson will take, near enough to reserve them at once.
size_t productsJsonSize(const SheetProducts& sp);

// Products and state from the rows of a sheet (the part of parseExcel after
// reading). Fails only when no header row is found.
Result<ParsedExcel> productsFromRows(std::string sheetName, xlsx::Rows rows, bool needImages, std::string srcName);
Result<ParsedExcel> parseExcel(const std::string& path, bool needImages);
Result<SheetProducts> readProducts(const std::string& path, bool needImages);

// The kinds of kept workbook, one per import.
enum class XlKind { Image, Title, Watermark };

// The workbook unit's state: the three imported workbooks. A kept state is
// never changed; an import replaces it as a whole, an export takes it once.
class Workbooks {
public:
    std::shared_ptr<const XlsxState> kept(XlKind kind);
    void keep(XlKind kind, std::shared_ptr<const XlsxState> st);

    // An existing file the save dialog named without asking: kept until the
    // seller's answer; taking it succeeds once, for that exact path.
    void offerOverwrite(const std::string& path);
    bool takeOverwrite(const std::string& path);

private:
    std::shared_ptr<const XlsxState>& slot(XlKind kind);  // mu_
    std::mutex mu_;
    std::shared_ptr<const XlsxState> imgXL_, titleXL_, wmXL_;
    std::string overwrite_;  // mu_
};
std::shared_ptr<const XlsxState> keptState(Workbooks& wb, XlKind kind);

// Imports through the dialog and keeps the state when it yields products.
// Null (cancelled) or the products, encoded.
Result<RawJson> openExcel(Workbooks& wb, XlKind kind);
// openExcel of the image workbook, with its diagnostic lines.
Result<RawJson> OpenImageExcel(Workbooks& wb);

// Cell changes of an export over the kept sheet: (row, column) -> text.
using CellEdits = std::map<std::pair<uint32_t, uint32_t>, std::string>;

// What the program knows has changed for one product, whichever tab changed
// it: every export writes it into the product's row, so the files can be
// uploaded in any order. Empty members are no change.
struct KnownChange {
    std::string cover;                // a replaced cover (used when images holds none)
    std::vector<std::string> images;  // new images, index by index with the row's images (cover first)
    std::string name;                 // an adopted title
};
using KnownChanges = std::unordered_map<std::string, KnownChange>;  // by product id
// Adds the known changes of the exported products' rows; cells the export
// already changes keep its value. `images` false: the titles only.
void applyKnown(CellEdits& edits, const XlsxState& st, const std::vector<Product>& products, const KnownChanges& known,
                bool images);
CellEdits applyCoverAndTitle(const XlsxState& st, const std::vector<Product>& products);
CellEdits applyImageSet(const XlsxState& st, const std::vector<Product>& products, bool withSpecs);
// The original URLs put back: origCover into the cover column, origImages
// into the image columns; empty entries leave the cell as it is.
CellEdits applyRevert(const XlsxState& st, const std::vector<Product>& products);
// Head rows, then each product row once, in workbook order.
std::vector<uint32_t> selectRows(const XlsxState& st, const std::vector<Product>& products);
// Writes one sheet of text cells; nothing reaches the disk before the save.
Status writeWorkbook(const std::string& path, const std::string& sheetName, const std::vector<const xlsx::Row*>& rows);
// The chosen rows of the sheet with the edits over them, in the given order.
Status writeWorkbook(const std::string& path, const XlsxState& st, const CellEdits& edits, const std::vector<uint32_t>& rows);

Result<std::string> exportExcel(const XlsxState& st, const std::vector<Product>& products);
Result<std::string> saveExcel(const XlsxState& st, const CellEdits& edits, const std::vector<Product>& products,
                              const std::string& defaultName);
std::string defaultExportName(const XlsxState& st, bool watermark);

// The bound exports; each takes its kept state once at the start. Each also
// writes the known changes of its products (the revert their titles only).
Result<std::string> exportImage(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known = {});
Result<std::string> exportImageSet(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known = {});
Result<std::string> exportRevert(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known = {});
Result<std::string> exportTitle(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known = {});
Result<std::string> exportWatermark(Workbooks& wb, const std::vector<Product>& products, const KnownChanges& known = {});

// Cover and title changes, then image-set changes, on one working copy: one
// workbook for every kind of replaced product.
CellEdits applyReplaced(const XlsxState& st, const std::vector<Product>& products);
// The page's export of every ticked replaced product in one file. With an
// empty `confirmed` it shows the save dialog; a chosen file that exists and
// that the dialog did not confirm is not written: the answer names it as
// "existing" and the seller's yes comes back as `confirmed` (that path only).
// Answer: {"path": written path or "", "rows": product rows written,
// "existing": path awaiting the seller's answer or ""}.
Result<json> exportReplaced(Workbooks& wb, const std::vector<Product>& products, const std::string& confirmed,
                            const KnownChanges& known = {});

}  // namespace nimbra
