/*
 * Checks that the compact form of a worksheet gives the same answers as plain rows of strings. Raw
 * sheet XML is written into small workbooks and read back, with cells in and out of order, to
 * compare contents and to test the limit on cell slots. The last test goes one step further: it
 * finds products in a compact sheet, writes them as JSON text, and holds both the records and the
 * text against those built from the plain rows.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/testutil.h"
#include "../support/xlsx_testutil.h"
#include "common/strings.h"
#include "workbook/xlsx.h"
#include "workbook/xlsx_reader.h"

using namespace nimbra;
using namespace nimbra::test;
using xlsx::Rows;

namespace {

// Everything the compact sheet answers agrees with its rows.
void expectSheetIs(const xlsx::Sheet& s, const Rows& want) {
    // Compares the sheet as a whole first, then through each way of reading it, since toRows,
    // width, cell and forEach could disagree.
    EXPECT_EQ(s.toRows(), want);
    ASSERT_EQ(s.rowCount(), want.size());
    for (size_t r = 0; r < want.size(); r++) {
        EXPECT_EQ(s.width(r), want[r].size()) << "row " << r;
        // The <= reads one cell past the end of the row on purpose: cell must answer with an empty
        // string there.
        for (size_t c = 0; c <= want[r].size(); c++)
            EXPECT_EQ(s.cell(r, c), c < want[r].size() ? want[r][c] : "") << "row " << r << " col " << c;
        size_t seen = 0;
        s.forEach(r, [&](uint32_t c, std::string_view t) {
            EXPECT_FALSE(t.empty());
            EXPECT_EQ(t, want[r][c]);
            seen++;
        });
        // forEach skips empty cells, so it must visit exactly as many cells as the row has
        // non-empty texts. For {"", "shared"} that is one visit, at column 1.
        EXPECT_EQ(seen, static_cast<size_t>(std::count_if(want[r].begin(), want[r].end(), [](auto& t) { return !t.empty(); })));
    }
}

}  // namespace

// Writers put cells in order; hand-made files need not, and the sheet must
// come out the same as from ordered cells.
TEST(XlsxCompact, CellsInAnyOrder) {
    TmpDir tmp;
    // Cells with t="s" hold an index into this table: 0 is the text "shared", 1 is an empty
    // string.
    const char* sst = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>shared</t></si><si><t></t></si></sst>)";
    // In the first case C3 arrives before B1, yet the result has three rows of widths 2, 0 and 3,
    // the missing row 2 being empty. In the third, A1 is given as 1 and then 2 and ends as 2,
    // while B1 keeps 5 because the text that follows it is empty.
    struct Case {
        const char* what;
        std::string data;
        Rows want;
    } cases[] = {
        {"rows backwards", R"(<row r="3"><c r="C3"><v>3</v></c></row><row r="1"><c r="B1" t="s"><v>0</v></c></row>)",
         {{"", "shared"}, {}, {"", "", "3"}}},
        {"a cell left of the one before", R"(<row r="2"><c r="C2"><v>3</v></c><c r="A2" t="inlineStr"><is><t>a</t></is></c></row>)",
         {{}, {"a", "", "3"}}},
        {"the later text of a cell wins; an empty one changes nothing",
         R"(<row r="1"><c r="A1"><v>1</v></c><c r="A1"><v>2</v></c><c r="B1"><v>5</v></c><c r="B1" t="s"><v>1</v></c></row>)",
         {{"2", "5"}}},
        {"disorder after many ordered rows",
         R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2</v></c></row><row r="2"><c r="A2"><v>3</v></c></row>)"
         R"(<row r="1"><c r="D1" t="s"><v>0</v></c></row><row r="4"><c r="A4"><v>4</v></c></row>)",
         {{"1", "2", "", "shared"}, {"3"}, {}, {"4"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = tmp / "order.xlsx";
        ASSERT_TRUE(RawBook().sheets({{"S", sheetXml(c.data)}}, sst).write(path));
        auto rd = xlsx::Reader::open(pathToUtf8(path));
        ASSERT_TRUE(rd.ok()) << rd.errorText();
        auto sheet = (*rd)->sheet(0);
        ASSERT_TRUE(sheet.ok()) << sheet.errorText();
        expectSheetIs(*sheet, c.want);
        // A sheet built directly from the expected rows must pass the same checks, so both ways of
        // making one are held to one standard.
        expectSheetIs(xlsx::Sheet::fromRows(c.want), c.want);
    }
}

// The cap counts cell slots the same however the cells come.
TEST(XlsxCompact, CellCapInAnyOrder) {
    TmpDir tmp;
    xlsx::Limits lim;
    // Rows and slots are added together, and reaching the cap is allowed. The last case makes 2
    // rows + 2 slots up to B2 + 8 slots up to H1 = 12 and passes; the one before it makes 4 + 1 +
    // 9 = 14 and fails.
    lim.maxCells = 12;
    struct Case {
        const char* what;
        std::string data;
        bool ok;
    } cases[] = {
        {"ordered, 3 rows of 3 slots", R"(<row r="3"><c r="C3"><v>1</v></c></row>)", true},  // 3 rows + 3 slots
        {"ordered, over", R"(<row r="4"><c r="I4"><v>1</v></c></row>)", false},             // 4 rows + 9 slots
        {"backwards, over", R"(<row r="4"><c r="A4"><v>1</v></c></row><row r="1"><c r="I1"><v>1</v></c></row>)", false},
        {"backwards, within", R"(<row r="2"><c r="B2"><v>1</v></c></row><row r="1"><c r="H1"><v>1</v></c></row>)", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = tmp / "cap.xlsx";
        ASSERT_TRUE(RawBook().sheets({{"S", sheetXml(c.data)}}).write(path));
        auto got = xlsx::readFirstSheetCompact(pathToUtf8(path), lim);
        EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.errorText());
        // The message is compared just when a failure was both expected and returned; a mismatch
        // has been reported by the line above. The text quotes the configured cap.
        if (!c.ok && !got.ok()) {
            EXPECT_EQ(got.errorText(), "读取工作表失败：工作表单元格过多（上限 12 个）");
        }
    }
}

// The answer the page receives is written straight from the sheet; it holds
// the product records, one per line.
TEST(XlsxCompact, AnswerTextIsTheProductsJson) {
    // Row 1 is the header, with the cover in column 2, images in 3 and 4, and variation images in
    // 5 and 6. The products carry quotes, a backslash, a tab, a control character, a no-break
    // space and an ideographic space, to test JSON escaping and trimming.
    Rows rows{{"商品媒体"},
              {"et_title_product_id", "et_title_product_name", "ps_item_cover_image", "ps_item_image.1", "ps_item_image.2",
               "et_title_option_image_1_for_variation_1", "et_title_option_image_2_for_variation_1"},
              {"商品ID"},
              {" 101 ", " 名稱 \"引號\" \\ \t ", "https://x/c.jpg", "", "https://x/2.jpg", "https://x/s1", " https://x/s2 "},
              {"102", "", "", "https://x/1.jpg"},
              {"103", "no images"},
              {"x1", "not a product", "https://x/c"},
              {"104", "\x01控制", "\xC2\xA0https://x/nbsp\xE3\x80\x80"}};
    for (bool needImages : {true, false}) {
        SCOPED_TRACE(needImages);
        // findProducts notes which rows are products, and productAt builds the record for one of
        // them. productsFromRows, given the same plain rows, supplies the reference.
        auto sp = findProducts("S", xlsx::Sheet::fromRows(rows), needImages, "src");
        ASSERT_TRUE(sp.ok()) << sp.errorText();
        std::vector<Product> ps;
        for (size_t i = 0; i < sp->rows.size(); i++) ps.push_back(productAt(*sp, i));
        auto old = productsFromRows("S", rows, needImages, "src");
        ASSERT_TRUE(old.ok());
        EXPECT_EQ(json(ps), json(old->products));
        std::string text;
        appendProductsJson(text, *sp);
        EXPECT_EQ(json::parse(text), json(ps));
        // The size is an upper bound, not an exact length.
        EXPECT_GE(productsJsonSize(*sp), text.size());
        // One record per line, as the page's bridge reads a large list.
        ASSERT_TRUE(text.starts_with("[\n") && text.ends_with("\n]")) << text;
        // The 4 is the opening "[\n" plus the closing "\n]". Splitting on newlines is sound
        // because JSON escapes a newline inside a string.
        auto lines = split(text.substr(2, text.size() - 4), "\n");
        ASSERT_EQ(lines.size(), ps.size());
        for (size_t i = 0; i < ps.size(); i++) {
            std::string_view line = lines[i];
            // Each record but the last ends in a comma, which has to go before the line parses by
            // itself.
            if (i + 1 < ps.size()) {
                ASSERT_TRUE(line.ends_with(',')) << line;
                line.remove_suffix(1);
            }
            EXPECT_EQ(json::parse(line), json(ps[i])) << line;
        }
    }
    auto sp = findProducts("S", xlsx::Sheet::fromRows(rows), true, "src");
    // The three are 101, 102 and 104: 103 has no images and x1 is not a numeric id.
    ASSERT_EQ(sp->rows.size(), 3u);
    auto p = productAt(*sp, 0);
    EXPECT_EQ(p.name, "名稱 \"引號\" \\");
    EXPECT_EQ(p.specImages, (std::vector<std::string>{"https://x/s1", "https://x/s2"}));
    EXPECT_EQ(productAt(*sp, 2).coverUrl, "https://x/nbsp");
}
