/*
 * Follows product workbooks from import to export. The first tests check which rows become
 * products and which cells feed their fields, using plain rows, files from several spreadsheet
 * writers, and the JSON form exchanged with the page. The rest call the bound operations by name
 * with scripted open and save dialogs. An import keeps its workbook in the App, one for each kind;
 * a later export takes the chosen rows from it, writes new values into them and saves a new file,
 * which the tests read back with openpyxl. So an export needs an earlier import of its own kind.
 */
#include <gtest/gtest.h>

#include "../support/testutil.h"
#include "../support/xlsx_testutil.h"
#include "app/app.h"
#include "app/operations.h"
#include "log/debuglog.h"
#include "common/strings.h"
#include "workbook/xlsx.h"

using namespace nimbra;
using namespace nimbra::test;
using xlsx::Rows;

namespace {

std::vector<std::string> ids(const std::vector<Product>& ps) {
    std::vector<std::string> out;
    for (auto& p : ps) out.push_back(p.id);
    return out;
}

// Header of the mass-update template used below: columns
// 0 id, 1 name, 2 cover, 3..11 ps_item_image.1..9, 12 variation id,
// 13..15 variation option images.
json templateHeader() {
    // The stray spaces and mixed case are deliberate: header keys must match after trimming and
    // without regard to case.
    json h = json::array({" ET_Title_Product_ID ", "et_title_product_name", "ps_item_cover_image"});
    for (int i = 1; i <= 9; i++) h.push_back("ps_item_image." + std::to_string(i));
    h.push_back("et_title_variation_id");
    h.push_back("et_title_option_image_1_for_variation_1");
    h.push_back("et_title_option_image_2_for_variation_1");
    h.push_back("ET_TITLE_OPTION_IMAGE_1_FOR_VARIATION_2 ");
    return h;
}

// Gives each image cell its own text, so a value read from or written to the wrong column shows
// up. By use here, n is 0 for the cover, 1 to 9 for the item images, and 101 upwards for variation
// images.
std::string url(const std::string& id, int n) { return "https://cf.shopee.tw/file/" + id + "_" + std::to_string(n); }

// Rows in the shape of the real template: instruction rows, the header,
// description rows, then products stored as text and as numbers.
json templateRows() {
    json rows = json::array();
    rows.push_back(json::array({"商品媒体批量更新", nullptr, "请勿修改表头"}));
    rows.push_back(json::array({"第 3 行为字段名，第 4、5 行为说明"}));
    rows.push_back(templateHeader());
    rows.push_back(json::array({"商品ID", "商品名称", "封面图", "图片1", "图片2"}));
    rows.push_back(json::array({"必填", "选填", "URL"}));
    json full = json::array({"1001", "Full product", url("1001", 0)});
    for (int i = 1; i <= 9; i++) full.push_back(url("1001", i));
    // A number in the variation id column, which must not be taken for an image.
    full.push_back(json{{"num", 555}});
    full.push_back(url("1001", 101));
    // This gap at column 14 leaves variation images in 13 and 15, so their columns cannot be
    // guessed by counting on from the first.
    full.push_back(nullptr);
    full.push_back(url("1001", 103));
    rows.push_back(full);                                                                       // row 5
    // The id is a numeric cell and must still come out as "1002". Images sit in columns 4 and 7
    // alone, the second wrapped in spaces that have to be trimmed.
    rows.push_back(json::array({json{{"num", 1002}}, "Number id", "", nullptr, url("1002", 2), nullptr, nullptr,
                                " " + url("1002", 5) + " "}));                                  // row 6
    rows.push_back(json::array({" 1003 ", " Short row ", url("1003", 0)}));                     // row 7
    // This row and the next carry a cover and a name, so just the id can rule them out: it must
    // consist of digits.
    rows.push_back(json::array({"12a", "bad id", url("12a", 0)}));                              // row 8
    rows.push_back(json::array({"-5", "negative", url("m5", 0)}));                              // row 9
    // Two cells and nine nulls put the URL in column 11, which is ps_item_image.9. That column is
    // not read, so the row counts as having no image, though its name makes it a product for
    // titles.
    json only9 = json::array({"1004", "Only column 9"});
    for (int i = 0; i < 9; i++) only9.push_back(nullptr);
    only9.push_back(url("1004", 9));
    rows.push_back(only9);                                                                      // row 10
    // The opposite case: a cover but no name, so a product for images and not for titles.
    rows.push_back(json::array({"1005", nullptr, url("1005", 0)}));                             // row 11
    // An empty row must still take up an index, or the row after it would get the wrong rowIndex.
    rows.push_back(json::array());                                                              // row 12
    // Two cells and eleven nulls put the URL in column 13. A variation image alone does not make a
    // row an image product.
    json spec = json::array({"1006", "Variations only"});
    for (int i = 0; i < 11; i++) spec.push_back(nullptr);
    spec.push_back(url("1006", 101));
    rows.push_back(spec);                                                                       // row 13
    return rows;
}

json templateSpec(const std::string& writer) {
    // The second sheet holds a valid product, 9999, so reading any sheet but the first would add
    // an id to the lists.
    json second = json::array({json::array({"et_title_product_id", "ps_item_cover_image"}), json::array({"9999", "https://x/y"})});
    return {{"writer", writer},
            {"sheets", json::array({json{{"name", "商品媒体"}, {"rows", templateRows()}}, json{{"name", "填写说明"}, {"rows", second}}})}};
}

void expectTemplateProducts(const ParsedExcel& img, const ParsedExcel& title) {
    ASSERT_TRUE(img.state && title.state);
    // An image import wants a cover or an item image, a title import wants a name. That is why
    // 1005 is just in the first list, and 1004 and 1006 just in the second.
    EXPECT_EQ(ids(img.products), (std::vector<std::string>{"1001", "1002", "1003", "1005"}));
    EXPECT_EQ(ids(title.products), (std::vector<std::string>{"1001", "1002", "1003", "1004", "1006"}));
    const auto& st = *img.state;
    EXPECT_EQ(st.sheetName, "商品媒体");
    // Indexes count from zero over the whole sheet, with the instruction rows included. The header
    // is row 2, and dataStart is 5, the first row with a numeric id, past the two description
    // rows.
    EXPECT_EQ(st.headerIdx, 2);
    EXPECT_EQ(st.dataStart, 5);
    EXPECT_EQ(st.coverCol, 2);
    EXPECT_EQ(st.nameCol, 1);
    // Stops here on a wrong count, because the checks below index into the list.
    ASSERT_EQ(img.products.size(), 4u);

    const auto& full = img.products[0];
    std::vector<std::string> images{url("1001", 0)};
    for (int i = 1; i <= 8; i++) images.push_back(url("1001", i));  // image 9 is not read
    EXPECT_EQ(full.images, images);
    // imageCols runs parallel to images: entry i is the column that images[i] came from. The cover
    // is entry 0 when there is one, so the list starts at column 2 and ends at 10, which is image
    // 8. Exports rely on this pairing.
    EXPECT_EQ(full.imageCols, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(full.coverUrl, url("1001", 0));
    EXPECT_EQ(full.origCover, full.coverUrl);
    EXPECT_EQ(full.name, "Full product");
    EXPECT_EQ(full.rowIndex, 5);
    EXPECT_EQ(full.specImages, (std::vector<std::string>{url("1001", 101), url("1001", 103)}));
    EXPECT_EQ(full.specImageCols, (std::vector<int>{13, 15}));
    // Fields for replacement results start out empty after an import.
    EXPECT_TRUE(full.newImages.empty() && full.resultUrl.empty() && !full.replaced);

    const auto& num = img.products[1];  // id stored as a number; images only in 2 and 5
    EXPECT_EQ(num.rowIndex, 6);
    EXPECT_EQ(num.coverUrl, "");
    // Empty cells leave no holes in the list. With no cover the first entry is image 2, and
    // imageCols is what still tells where it belongs.
    EXPECT_EQ(num.images, (std::vector<std::string>{url("1002", 2), url("1002", 5)}));
    EXPECT_EQ(num.imageCols, (std::vector<int>{4, 7}));

    const auto& shortRow = img.products[2];
    EXPECT_EQ(shortRow.name, "Short row");
    EXPECT_EQ(shortRow.images, (std::vector<std::string>{url("1003", 0)}));
    EXPECT_EQ(img.products[3].name, "");
    EXPECT_EQ(title.products[4].specImageCols, (std::vector<int>{13}));
}

// The header is row 0, so the first row passed in has index 1, which is what the dataStart values
// below count from.
Rows headerAnd(std::vector<xlsx::Row> rest) {
    Rows r{{"et_title_product_id", "et_title_product_name", "ps_item_cover_image", "ps_item_image.1"}};
    for (auto& x : rest) r.push_back(x);
    return r;
}

}  // namespace

// dataStart is the first row with a valid id, whether or not that row is kept. With rows header,
// desc, 20 without an image, 21 with one, the result is the product 21 but dataStart 2, the row of
// 20. With no such row it is the row after the header. In the duplicate-key case the cover is read
// from column 1, so product 5, whose URL is in column 2, has no image.
TEST(XlsxImport, ProductsFromRows) {
    struct Case {
        const char* what;
        Rows rows;
        bool needImages;
        std::vector<std::string> wantIds;
        int dataStart;
    } cases[] = {
        {"header below title rows, upper case with a trailing space",
         {{"title"}, {}, {"x", "ET_TITLE_PRODUCT_ID ", "ps_item_cover_image"}, {"", "7", "u"}}, true, {"7"}, 3},
        {"description rows before products set dataStart", headerAnd({{"商品ID"}, {"必填"}, {"11", "n", "u"}}), true, {"11"}, 3},
        {"ids trimmed; 12a and -5 are no ids", headerAnd({{" 123 ", "", "u"}, {"12a", "", "u"}, {"-5", "", "u"}, {"１２", "", "u"}}), true,
         {"123"}, 1},
        {"first product without images still sets dataStart", headerAnd({{"desc"}, {"20", "n"}, {"21", "n", "", "i"}}), true, {"21"}, 2},
        {"titles: no name, no product", headerAnd({{"30", "", "u"}, {"31", "n"}}), false, {"31"}, 1},
        {"header only", headerAnd({}), true, {}, 1},
        {"rows shorter than the id column", {{"a", "b", "et_title_product_id"}, {"x"}, {"1", "2", "3", "u"}}, false, {}, 2},
        {"leftmost duplicate key wins",
         {{"et_title_product_id", "ps_item_cover_image", "ps_item_cover_image"}, {"5", "", "right"}, {"6", "left", ""}}, true, {"6"}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = productsFromRows("S", c.rows, c.needImages, "src");
        ASSERT_TRUE(r.ok()) << r.errorText();
        EXPECT_EQ(ids(r->products), c.wantIds);
        EXPECT_EQ(r->state->dataStart, c.dataStart);
    }
    // Without an id column in any row there is no header, and that is an error, unlike a header
    // with no products below it, which gives an empty list.
    auto none = productsFromRows("S", Rows{{"id", "name"}, {"1", "x"}}, true, "");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.errorText(), "未找到表头行（缺少 et_title_product_id 列）");
}

// The template as three different programs write it gives the same products.
TEST(XlsxImport, TemplateFromEachWriter) {
    TmpDir tmp;
    for (const char* writer : {"openpyxl", "xlsxwriter", "soffice"}) {
        SCOPED_TRACE(writer);
        // A missing program skips just its own round. GTEST_SKIP would return from the test and
        // leave the other writers untried.
        if (auto why = writerMissing(writer); !why.empty()) {
            std::cout << "[  SKIPPED ] " << writer << ": " << why << std::endl;
            continue;
        }
        auto path = tmp / (std::string("商品媒体批量更新-") + writer + ".xlsx");
        // makeXlsx returns an error text, empty on success.
        ASSERT_EQ(makeXlsx(templateSpec(writer), path), "");
        auto img = parseExcel(pathToUtf8(path), true);
        auto title = parseExcel(pathToUtf8(path), false);
        ASSERT_TRUE(img.ok()) << img.errorText();
        ASSERT_TRUE(title.ok()) << title.errorText();
        expectTemplateProducts(*img, *title);
        // srcName is the file name without folder and extension; default export names are built
        // from it.
        EXPECT_EQ(img->state->srcName, std::string("商品媒体批量更新-") + writer);
    }
}

TEST(XlsxImport, ProductJson) {
    Product p;
    p.id = "1";
    p.imageCols = {2};
    json j = p;
    // Each key must be present even when its value is empty, as nearly all are in this product.
    for (const char* k : {"id", "name", "images", "imageCols", "coverUrl", "rowIndex", "resultUrl", "replaced", "origCover", "newName",
                          "newImages", "specImages", "specImageCols", "specNewImages"})
        EXPECT_TRUE(j.contains(k)) << k;
    // The count catches a field added to the JSON but not to the list above.
    EXPECT_EQ(j.size(), 14u);
    // What the page sends: reduced records, null lists, holes in lists.
    auto back = json::parse(R"({"rowIndex":7,"newImages":[null,"u",null],"imageCols":[2,null,4],"specNewImages":null,"replaced":true})")
                    .get<Product>();
    EXPECT_EQ(back.rowIndex, 7);
    // Nulls inside a list keep their places, as "" in texts and -1 in column numbers. Dropping
    // them would shift later entries and pair a URL with the wrong column.
    EXPECT_EQ(back.newImages, (std::vector<std::string>{"", "u", ""}));
    EXPECT_EQ(back.imageCols, (std::vector<int>{2, -1, 4}));
    EXPECT_TRUE(back.specNewImages.empty());
    EXPECT_TRUE(back.replaced);
    // A null list is accepted as empty, but a value of the wrong type is refused.
    EXPECT_THROW(json::parse(R"({"newImages":"u"})").get<Product>(), std::exception);
}

// ---------------------------------------------------------------- through the bound operations

namespace {

class XlsxOps : public testing::Test {
protected:
    // SetUp runs after the members are constructed, so the temporary home is in place before the
    // App is created.
    void SetUp() override {
        app = std::make_unique<App>("default");
        bindOperations(reg, *app);
        dialog = std::make_unique<DialogScript>(home.root() / "dialog");
    }
    // args is a JSON array of the operation's arguments in order; an operation without arguments
    // takes the default empty array.
    Result<json> call(const std::string& op, json args = json::array()) { return reg.call(op, args); }
    // Writes a workbook with python's xlsxwriter and imports it.
    fs::path book(const std::string& name, const json& rows) {
        // The checks in the helpers that return a value use EXPECT, since ASSERT needs a function
        // returning void. A failure is recorded and the caller carries on.
        auto p = tmp / name;
        EXPECT_EQ(makeXlsx({{"writer", "xlsxwriter"}, {"sheets", json::array({json{{"name", "Sheet A"}, {"rows", rows}}})}}, p), "");
        return p;
    }
    json importImages(const fs::path& p) {
        // The answer has to be set before the call, because the operation opens its dialog while
        // it runs.
        dialog->answer("open", pathToUtf8(p));
        auto r = call("OpenImageExcel");
        EXPECT_TRUE(r.ok()) << r.errorText();
        // On failure the result is null, whose size is 0, so the callers' size check then stops
        // the test.
        return r.ok() ? *r : json();
    }
    // Exports and returns openpyxl's cell values of the first sheet.
    std::vector<std::vector<std::string>> exportAndRead(const std::string& op, const json& products, const std::string& name) {
        auto out = tmp / name;
        // The dialog supplies the target path, the operation has to return that same path, and the
        // file is then read by openpyxl, independently of the program's own reader.
        dialog->answer("save", pathToUtf8(out));
        auto r = call(op, json::array({products}));
        EXPECT_TRUE(r.ok()) << r.errorText();
        if (!r.ok()) return {};
        EXPECT_EQ(*r, pathToUtf8(out));
        return cellsOf(out);
    }
    std::vector<std::vector<std::string>> cellsOf(const fs::path& p) {
        json j = readWithOpenpyxl(p);
        std::vector<std::vector<std::string>> rows;
        if (!j.is_object()) {
            ADD_FAILURE() << "openpyxl could not read " << p;
            return rows;
        }
        // Each read replaces sheetNames, so a test that checks it sees the names from the latest
        // file.
        sheetNames.clear();
        for (auto& s : j["sheets"]) sheetNames.push_back(s["name"]);
        // The cells come from the first sheet, although the names above cover all sheets.
        for (auto& row : j["sheets"][0]["rows"]) {
            std::vector<std::string> cells;
            for (auto& c : row) {
                if (c["v"].is_null()) {
                    cells.push_back("");
                    continue;
                }
                // Exports must store text cells. A long product id stored as a number could lose
                // digits or be shown in another form.
                EXPECT_EQ(c["t"], "s") << "every cell is text: " << c.dump();
                cells.push_back(c["v"].is_string() ? c["v"].get<std::string>() : c["v"].dump());
            }
            while (!cells.empty() && cells.back().empty()) cells.pop_back();
            // Trailing empty cells are gone by now, so expected rows can stop at their last text.
            // Empty rows are still added, which keeps row indexes and counts true.
            rows.push_back(cells);
        }
        return rows;
    }
    // Members are destroyed in reverse order: the registry goes before the App its operations were
    // bound to, and the temporary folders go last.
    TempHome home;
    TmpDir tmp;
    std::unique_ptr<App> app;
    bridge::Registry reg;
    std::unique_ptr<DialogScript> dialog;
    std::vector<std::string> sheetNames;
};

// This has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a
// helper it would end the helper and the test would run on. The do/while makes it a single
// statement.
#define NEED_WRITERS()                                                                 \
    do {                                                                               \
        if (auto why = writerMissing("xlsxwriter"); !why.empty()) GTEST_SKIP() << why; \
        if (auto why = readerMissing(); !why.empty()) GTEST_SKIP() << why;             \
    } while (0)

// 50 products behind a header and two description rows.
json fiftyProducts() {
    json rows = json::array({json::array({"et_title_product_id", "et_title_product_name", "ps_item_cover_image", "ps_item_image.1",
                                          "ps_item_image.2", "et_title_option_image_1_for_variation_1"}),
                             json::array({"商品ID", "名称"}), json::array({"必填"})});
    // Product i has id 2000 + i and sits in row 3 + i, after the header and two description rows.
    for (int i = 0; i < 50; i++) {
        std::string id = std::to_string(2000 + i);
        rows.push_back(json::array({id, "name " + id, url(id, 0), url(id, 1), url(id, 2), url(id, 9)}));
    }
    // This replaces the last product, so row 52 has a name but no image. Image imports therefore
    // give 49 products and title imports 50.
    rows.back() = json::array({"2049", "short"});  // a short row
    return rows;
}

}  // namespace

TEST_F(XlsxOps, KeptWorkbookReplacedOnlyByImportsWithProducts) {
    NEED_WRITERS();
    auto good = book("good.xlsx", fiftyProducts());
    // A readable workbook without products, as opposed to the broken file below, which cannot be
    // opened at all.
    auto headerOnly = book("header-only.xlsx", json::array({json::array({"et_title_product_id", "ps_item_cover_image"})}));
    auto broken = tmp / "broken.xlsx";
    ASSERT_TRUE(writeFileAtomic(broken, "not a workbook").ok());

    // Nothing imported yet.
    auto none = call("ExportImageExcel", json::array({json::array()}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.errorText(), "请先导入 xlsx");

    fs::create_directories(dbgLogPath().parent_path());
    json ps = importImages(good);
    ASSERT_EQ(ps.size(), 49u);
    // Taken after the one import that found products, and compared again after each attempt that
    // must leave it alone: a file without products, a cancelled dialog and a broken file.
    auto kept = keptState(app->workbooks, XlKind::Image);
    ASSERT_TRUE(kept);

    EXPECT_EQ(importImages(headerOnly), json::array());
    EXPECT_EQ(keptState(app->workbooks, XlKind::Image), kept);
    dialog->answer("open", "");
    auto cancelled = call("OpenImageExcel");
    ASSERT_TRUE(cancelled.ok());
    // Cancelling gives null, while a workbook without products gives an empty array, so the page
    // can tell the two apart.
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_EQ(keptState(app->workbooks, XlKind::Image), kept);
    dialog->answer("open", pathToUtf8(broken));
    auto bad = call("OpenImageExcel");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(hasPrefix(bad.errorText(), "打开 xlsx 失败：")) << bad.errorText();
    EXPECT_EQ(keptState(app->workbooks, XlKind::Image), kept);

    // Each kind keeps its own workbook.
    EXPECT_FALSE(keptState(app->workbooks, XlKind::Title));
    dialog->answer("open", pathToUtf8(good));
    auto titles = call("OpenTitleExcel");
    ASSERT_TRUE(titles.ok());
    EXPECT_EQ(titles->size(), 50u);  // the short row has a name but no image
    EXPECT_TRUE(keptState(app->workbooks, XlKind::Title));
    // The same file imported for titles is held separately, so changing one kind's workbook does
    // not touch the other.
    EXPECT_NE(keptState(app->workbooks, XlKind::Title), kept);
    EXPECT_FALSE(keptState(app->workbooks, XlKind::Watermark));

    // The export still works on the first workbook.
    dialog->answer("save", pathToUtf8(tmp / "after.xlsx"));
    auto out = call("ExportImageExcel", json::array({json::array({json{{"rowIndex", 3}}})}));
    ASSERT_TRUE(out.ok()) << out.errorText();
    // Three head rows and the one chosen product. This would fail if one of the attempts above had
    // replaced the image workbook.
    EXPECT_EQ(cellsOf(tmp / "after.xlsx").size(), 4u);

    // The dialog and the import logged what they did.
    auto log = readFile(dbgLogPath());
    ASSERT_TRUE(log.ok());
    // The lines cover the three outcomes: products or an empty list returned, a failure, and a
    // cancelled dialog with its empty path and no error.
    for (const char* line : {"[import] OpenImageExcel 被调用", "[import] pickAndParseExcel 进入 needImages=true",
                             "[import] pickAndParseExcel 进入 needImages=false", "[import] OpenImageExcel 返回 49 个商品",
                             "[import] OpenImageExcel 返回 0 个商品", "[import] OpenImageExcel 出错：打开 xlsx 失败：",
                             "[import] openFileDialog 返回 path=\"\" err=<nil>"})
        EXPECT_NE(log->find(line), std::string::npos) << line;
}

TEST_F(XlsxOps, ExportKeepsHeadRowsAndSelectedProductsInOrder) {
    NEED_WRITERS();
    json ps = importImages(book("商品媒体批量更新.xlsx", fiftyProducts()));
    ASSERT_EQ(ps.size(), 49u);
    // Three products, passed out of order, one twice; new cover on one, a
    // product not replaced, and one with a new title.
    json sel = json::array({json{{"rowIndex", ps[30]["rowIndex"]}, {"coverUrl", "NEW30"}, {"replaced", true}},
                            json{{"rowIndex", ps[2]["rowIndex"]}, {"coverUrl", "NOT-WRITTEN"}, {"replaced", false}},
                            json{{"rowIndex", ps[10]["rowIndex"]}, {"newName", "New title"}},
                            json{{"rowIndex", ps[30]["rowIndex"]}}, json{{"rowIndex", 999}, {"coverUrl", "x"}, {"replaced", true}}});
    // The selection has five entries but gives three product rows, in sheet order: 2002, 2010,
    // 2030. The repeated row is written once and rowIndex 999, past the end, is ignored.
    auto rows = exportAndRead("ExportImageExcel", sel, "cover.xlsx");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(sheetNames, (std::vector<std::string>{"Sheet A"}));
    EXPECT_EQ(rows[0][0], "et_title_product_id");
    // The description rows up to dataStart are copied along with the header.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"商品ID", "名称"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"必填"}));
    // The cover stays as imported because replaced is false; coverUrl by itself changes nothing.
    EXPECT_EQ(rows[3], (std::vector<std::string>{"2002", "name 2002", url("2002", 0), url("2002", 1), url("2002", 2), url("2002", 9)}));
    EXPECT_EQ(rows[4][0], "2010");
    EXPECT_EQ(rows[4][1], "New title");
    EXPECT_EQ(rows[5][0], "2030");
    // The second entry for this row has no cover and does not undo the first.
    EXPECT_EQ(rows[5][2], "NEW30");
    EXPECT_EQ(rows[5][3], url("2030", 1));

    auto calls = dialog->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(hasPrefix(calls.back(), "save|导出修改后的 xlsx|")) << calls.back();
    // The suggested name is the imported file's base name plus a suffix; the filter follows it in
    // the recorded call.
    EXPECT_NE(calls.back().find("|商品媒体批量更新_主图已替换.xlsx|Excel 文件 (*.xlsx)|*.xlsx|"), std::string::npos) << calls.back();

    // A second export from the same import starts from the imported cells.
    auto again = exportAndRead("ExportImageExcel", json::array({json{{"rowIndex", ps[30]["rowIndex"]}}}), "again.xlsx");
    ASSERT_EQ(again.size(), 4u);
    // The original cover is back, so the first export wrote NEW30 into a copy and left the kept
    // cells as they were.
    EXPECT_EQ(again[3][2], url("2030", 0));
}

TEST_F(XlsxOps, ImageSetAndWatermarkExports) {
    NEED_WRITERS();
    json ps = importImages(book("set.xlsx", fiftyProducts()));
    ASSERT_EQ(ps.size(), 49u);
    // Images of the first product: cover (col 2), image 1 (col 3), image 2 (col 4).
    json p0 = {{"rowIndex", ps[0]["rowIndex"]}, {"imageCols", ps[0]["imageCols"]}, {"newImages", json::array({"C", nullptr, "I2"})}};
    // The short row gets a URL beyond its end; its list is longer than its columns.
    json shortRow = {{"rowIndex", 52}, {"imageCols", json::array({4})}, {"newImages", json::array({"S4", "ignored"})}};
    // newImages pairs with imageCols by position: C goes to column 2, the null leaves column 3 as
    // it was, and I2 goes to column 4.
    auto rows = exportAndRead("ExportImageSetExcel", json::array({p0, shortRow}), "set-out.xlsx");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3], (std::vector<std::string>{"2000", "name 2000", "C", url("2000", 1), "I2", url("2000", 9)}));
    // The imported row has two cells, so columns 2 and 3 are filled with blanks to reach column 4.
    // The second URL has no column to go to and is dropped.
    EXPECT_EQ(rows[4], (std::vector<std::string>{"2049", "short", "", "", "S4"}));

    // The watermark export also writes variation images, into its own workbook.
    EXPECT_FALSE(call("ExportWatermarkExcel", json::array({json::array()})).ok());
    dialog->answer("open", pathToUtf8(tmp / "set.xlsx"));
    ASSERT_TRUE(call("OpenWatermarkExcel").ok());
    json wm = p0;
    // specImageCols and specNewImages pair up in the same way, so V1 lands in column 5.
    wm["specImageCols"] = json::array({5});
    wm["specNewImages"] = json::array({"V1"});
    auto wrows = exportAndRead("ExportWatermarkExcel", json::array({wm}), "wm.xlsx");
    ASSERT_EQ(wrows.size(), 4u);
    EXPECT_EQ(wrows[3], (std::vector<std::string>{"2000", "name 2000", "C", url("2000", 1), "I2", "V1"}));
    EXPECT_NE(dialog->calls().back().find("|set_已加水印.xlsx|"), std::string::npos) << dialog->calls().back();

    // Title export: its own workbook and the cover-and-title rule.
    dialog->answer("open", pathToUtf8(tmp / "set.xlsx"));
    ASSERT_TRUE(call("OpenTitleExcel").ok());
    auto trows = exportAndRead("ExportTitleExcel", json::array({json{{"rowIndex", 3}, {"newName", "T"}}}), "title.xlsx");
    ASSERT_EQ(trows.size(), 4u);
    EXPECT_EQ(trows[3][1], "T");
}

TEST_F(XlsxOps, ReplacedExportHoldsCoversAndSetsAndNeverOverwritesUnasked) {
    NEED_WRITERS();
    json ps = importImages(book("mixed.xlsx", fiftyProducts()));
    ASSERT_EQ(ps.size(), 49u);
    // A cover product, a set product (its entry 0 is the cover), and a
    // cover product whose set was also replaced: the set wins the cover cell.
    json cover = {{"rowIndex", ps[1]["rowIndex"]}, {"coverUrl", "NEWCOVER"}, {"replaced", true}};
    // The empty middle entry means no new image, so that cell keeps its imported URL, as a null
    // does.
    json set = {{"rowIndex", ps[5]["rowIndex"]}, {"imageCols", ps[5]["imageCols"]}, {"newImages", json::array({"S0", "", "S2"})}};
    json both = {{"rowIndex", ps[7]["rowIndex"]}, {"coverUrl", "OLD"}, {"replaced", true},
                 {"imageCols", ps[7]["imageCols"]}, {"newImages", json::array({"B0"})}};
    json list = json::array({set, cover, both});
    auto out = tmp / "mixed_out.xlsx";
    // list is captured by reference, so assigning to it later changes what the next call exports.
    // The dialog is given an answer just when no path is being confirmed, since a confirmation
    // already names its file.
    auto exportTo = [&](const std::string& answer, const std::string& confirmed) {
        if (confirmed.empty()) dialog->answer("save", answer);
        return call("ExportReplacedExcel", json::array({list, confirmed}));
    };

    auto r = exportTo(pathToUtf8(out), "");
    ASSERT_TRUE(r.ok()) << r.errorText();
    // rows counts the exported products without the head rows, so it is 3 while the file has 6
    // rows.
    EXPECT_EQ(*r, (json{{"path", pathToUtf8(out)}, {"rows", 3}, {"existing", ""}}));
    auto rows = cellsOf(out);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[3], (std::vector<std::string>{"2001", "name 2001", "NEWCOVER", url("2001", 1), url("2001", 2), url("2001", 9)}));
    EXPECT_EQ(rows[4], (std::vector<std::string>{"2005", "name 2005", "S0", url("2005", 1), "S2", url("2005", 9)}));
    EXPECT_EQ(rows[5][2], "B0");

    // The same name again: nothing is written until the seller says yes.
    auto before = *readFile(out);
    // A shorter list makes an unwanted write visible: it would leave one product in the file
    // instead of three.
    list = json::array({cover});
    r = exportTo(pathToUtf8(out), "");
    ASSERT_TRUE(r.ok()) << r.errorText();
    // An existing target is reported in existing, with path empty and rows 0. This is a success,
    // not an error, and it opens the way for a second call that confirms that path.
    EXPECT_EQ(*r, (json{{"path", ""}, {"rows", 0}, {"existing", pathToUtf8(out)}}));
    EXPECT_EQ(*readFile(out), before);
    // Only the offered path can be confirmed, and only once.
    auto other = tmp / "other.xlsx";
    // The refusal must not use up the offer, because the confirmation of the offered path just
    // below still has to succeed.
    auto refused = exportTo("", pathToUtf8(other));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.errorText(), "导出失败：该文件未经确认覆盖，请重新导出");
    EXPECT_FALSE(fs::exists(other));
    r = exportTo("", pathToUtf8(out));
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ((*r)["rows"], 1);
    // Three head rows plus the single product: the confirmed call really replaced the old
    // contents.
    EXPECT_EQ(cellsOf(out).size(), 4u);
    // The confirmation was used up by the call above, so the same path has to be offered again
    // before another overwrite.
    EXPECT_FALSE(exportTo("", pathToUtf8(out)).ok());
    EXPECT_FALSE(fs::exists(tmp / "mixed_out.xlsx.partial"));

    // Cancelled: nothing, no error.
    r = exportTo("", "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["path"], "");
    EXPECT_EQ((*r)["existing"], "");
}

TEST_F(XlsxOps, CancelledSaveWritesNothingAndDefaultNames) {
    NEED_WRITERS();
    // A file named only by its extension offers the generic name.
    auto p = book(".xlsx", fiftyProducts());
    importImages(p);
    dialog->answer("save", "");
    auto r = call("ExportImageSetExcel", json::array({json::array({json{{"rowIndex", 3}}})}));
    ASSERT_TRUE(r.ok());
    // A cancelled save is a success with an empty path.
    EXPECT_EQ(*r, "");
    EXPECT_NE(dialog->calls().back().find("|商品媒体批量更新_主图已替换.xlsx|"), std::string::npos) << dialog->calls().back();
    size_t files = 0;
    // The name needs its own test because std::filesystem gives ".xlsx" no extension: a leading
    // dot is part of the stem.
    for (auto& e : fs::directory_iterator(tmp.dir)) files += e.path().extension() == ".xlsx" || e.path().filename() == ".xlsx";
    EXPECT_EQ(files, 1u);  // only the imported one

    XlsxState st;
    // The flag chooses the watermark suffix; a state without srcName uses the generic base name.
    EXPECT_EQ(defaultExportName(st, true), "商品媒体批量更新_已加水印.xlsx");
    st.srcName = "店铺A";
    EXPECT_EQ(defaultExportName(st, false), "店铺A_主图已替换.xlsx");
}

// Failures at different stages, naming the sheet, writing a row and saving, each have their own
// error prefix and leave nothing at the target path.
TEST(XlsxWrite, FailuresLeaveNoFile) {
    TmpDir tmp;
    xlsx::Row ok{"a", "", "c"};
    // Excel allows at most 32767 characters in a cell, so 40000 must be refused. As the second row
    // passed in, it is reported as row 2, counted from one.
    xlsx::Row huge{"x", std::string(40000, 'y')};
    struct Case {
        const char* what;
        std::string sheet;
        // Rows are passed as pointers, so ok and huge must outlive each call.
        std::vector<const xlsx::Row*> rows;
        fs::path path;
        std::string wantPrefix;
    } cases[] = {
        {"sheet name Excel refuses", "bad[name]", {&ok}, tmp / "a.xlsx", "重命名工作表失败："},
        {"sheet name too long", std::string(40, 'n'), {&ok}, tmp / "b.xlsx", "重命名工作表失败："},
        {"cell text over Excel's limit", "S", {&ok, &huge}, tmp / "c.xlsx", "写入第 2 行失败："},
        {"folder missing", "S", {&ok}, tmp / "missing" / "d.xlsx", "保存失败："},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = writeWorkbook(pathToUtf8(c.path), c.sheet, c.rows);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(hasPrefix(st.errorText(), c.wantPrefix)) << st.errorText();
        EXPECT_FALSE(fs::exists(c.path));
    }
    // An empty sheet name keeps the new workbook's own.
    auto path = tmp / "plain.xlsx";
    ASSERT_TRUE(writeWorkbook(pathToUtf8(path), "", {&ok}).ok());
    auto back = xlsx::readFirstSheet(pathToUtf8(path));
    ASSERT_TRUE(back.ok()) << back.errorText();
    EXPECT_EQ(back->name, "Sheet1");
    // The empty middle cell survives the round trip, which keeps c in the third column.
    EXPECT_EQ(back->rows, (Rows{{"a", "", "c"}}));
}

TEST_F(XlsxOps, RevertExportPutsOriginalURLsBack) {
    NEED_WRITERS();
    json ps = importImages(book("live.xlsx", fiftyProducts()));
    ASSERT_EQ(ps.size(), 49u);
    // The kept workbook holds the live (new) URLs; the originals come from progress.
    json cover = {{"rowIndex", ps[5]["rowIndex"]}, {"replaced", true}, {"coverUrl", "NEW"}, {"origCover", "ORIG5"}};
    // origImages pairs with imageCols as newImages does. Here just column 3 gets ORIG1-1; the null
    // and the empty string leave columns 2 and 4 as imported.
    json set = {{"rowIndex", ps[1]["rowIndex"]}, {"imageCols", ps[1]["imageCols"]},
                {"origImages", json::array({nullptr, "ORIG1-1", ""})}};
    json nothing = {{"rowIndex", ps[9]["rowIndex"]}};  // chosen, nothing recorded: its row as imported
    auto rows = exportAndRead("ExportRevertExcel", json::array({cover, set, nothing}), "revert.xlsx");
    // Three head rows and three products, again in sheet order: 2001 comes before 2005 although
    // the cover product was passed first.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[2], (std::vector<std::string>{"必填"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"2001", "name 2001", url("2001", 0), "ORIG1-1", url("2001", 2), url("2001", 9)}));
    EXPECT_EQ(rows[4], (std::vector<std::string>{"2005", "name 2005", "ORIG5", url("2005", 1), url("2005", 2), url("2005", 9)}));
    EXPECT_EQ(rows[5][2], url("2009", 0));
    EXPECT_NE(dialog->calls().back().find("|live_还原.xlsx|"), std::string::npos) << dialog->calls().back();
}
