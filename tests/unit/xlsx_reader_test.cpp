/*
 * Checks xlsx reading from the bottom up: number formatting and cell references as plain functions
 * first, then whole workbooks read back and compared as rows of displayed text. Workbooks come
 * either from other programs, driven through makeXlsx, or from XML parts written by hand through
 * RawBook where the exact markup matters. The last test turns the check around: the read must
 * fail, and the error text must name the right stage and reason. The tests share no state, but
 * loops that reuse one path need the write to succeed before the read, or they would read the
 * previous case's book.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/strings.h"

#include "../support/testutil.h"
#include "../support/xlsx_testutil.h"
#include "workbook/xlsx_reader.h"

using namespace nimbra;
using namespace nimbra::test;
using xlsx::Rows;

namespace {

// Uses EXPECT because gtest's ASSERT macros need a void function. A failed open or read is
// recorded and gives empty Rows, so the caller's comparison still runs and the missing result is
// never dereferenced.
Rows readRows(const fs::path& p, size_t sheet = 0, const xlsx::Limits& lim = {}) {
    auto rd = xlsx::Reader::open(pathToUtf8(p), lim);
    EXPECT_TRUE(rd.ok()) << rd.errorText();
    if (!rd.ok()) return {};
    auto rows = (*rd)->rows(sheet);
    EXPECT_TRUE(rows.ok()) << rows.errorText();
    return rows.ok() ? *rows : Rows{};
}

}  // namespace

// A row picks its format in one of two ways: a built-in id with an empty code, or id 0 with a code
// string. Id 0 with an empty code is General.
TEST(XlsxNumberFormat, DisplayedTexts) {
    // Worked values for the less obvious rows: 0.4375 of a day is 10.5 hours, hence 10:30. Two
    // commas after the digits divide by 1000 twice, so 1500000 shows as 1.5M. 0.000011574 of a day
    // is 0.99999936 seconds and must round to 0:00:01, not truncate to 0. Id 46 counts elapsed
    // hours, so 1.5 days is 36:00:00 rather than 12:00:00. Serial 60 is the 29 February 1900 that
    // Excel's calendar counts although it never existed, so 1 March is 61.
    struct Case {
        double v;
        int id;
        const char* code;
        const char* want;
    } cases[] = {
        // General: plain digits, no exponent, 15 significant digits.
        {123456789012, 0, "", "123456789012"},
        {1e15, 0, "", "1000000000000000"},
        {1234567890123456789.0, 0, "", "1234567890123460000"},
        {0.1 + 0.2, 0, "", "0.3"},
        {-5, 0, "", "-5"},
        {1.5e-7, 0, "", "0.00000015"},
        {0, 0, "", "0"},
        {42, 49, "", "42"},  // "@"
        {42, 0, "@", "42"},
        {2.5, 1, "", "3"},  // half away from zero, as Excel
        {-2.5, 0, "0", "-3"},
        {3.14159, 2, "", "3.14"},
        {1.005, 0, "0.00", "1.01"},  // decimal rounding, not binary
        {1234567.8, 3, "", "1,234,568"},
        {-1234.5, 4, "", "-1,234.50"},
        {123, 0, "#,##0", "123"},
        {0.256, 9, "", "26%"},
        {0.25, 10, "", "25.00%"},
        {1.5, 0, "0.0#", "1.5"},
        {1.256, 0, "0.0#", "1.26"},
        {7, 0, "000", "007"},
        {3.14159, 0, "[Red]0.00", "3.14"},
        {-1234, 0, "#,##0;(#,##0)", "(1,234)"},
        {0, 0, "0;-0;\"zero\"", "zero"},
        {12, 0, "0\" 件\"", "12 件"},
        {12, 0, "[$NT$-404]#,##0", "NT$12"},
        {1500000, 0, "0.0,,\"M\"", "1.5M"},
        // Dates (1900 system) and times.
        {45306, 14, "", "2024/1/15"},
        {45306.4375, 0, "yyyy-mm-dd", "2024-01-15"},
        {45306.4375, 0, "yyyy-mm-dd hh:mm:ss", "2024-01-15 10:30:00"},
        {45306.4375, 22, "", "2024/1/15 10:30"},
        {45306, 0, "m/d/yyyy", "1/15/2024"},
        {45306, 0, "yyyy\"年\"m\"月\"d\"日\"", "2024年1月15日"},
        {45306, 0, "dd-mmm-yy", "15-Jan-24"},
        {45306, 0, "dddd, mmmm d", "Monday, January 15"},
        {0.75, 18, "", "6:00 PM"},
        {0.5, 0, "h:mm:ss AM/PM", "12:00:00 PM"},
        {0.000011574, 21, "", "0:00:01"},
        {1.5, 46, "", "36:00:00"},
        {1, 14, "", "1900/1/1"},
        {60, 14, "", "1900/2/29"},
        {61, 14, "", "1900/3/1"},
        // Formats we do not render fall back to General.
        {12345, 11, "", "12345"},
        {0.5, 12, "", "0.5"},
        {12345, 0, "0.00E+00", "12345"},
        {0.5, 0, "# ?/?", "0.5"},
        {5, 0, "[>10]0;0.00", "5"},
        {45306, 27, "", "45306"},
    };
    for (auto& c : cases) EXPECT_EQ(xlsx::formatNumber(c.v, c.id, c.code), c.want) << c.v << " " << c.id << " " << c.code;
    // The last argument selects the 1904 date system, where serial 0 is already a real day. The
    // pair checks both paths, the built-in id and the code string, and that counting goes on from
    // 0 to 1.
    EXPECT_EQ(xlsx::formatNumber(0, 14, "", true), "1904/1/1");
    EXPECT_EQ(xlsx::formatNumber(1, 0, "yyyy-mm-dd", true), "1904-01-02");
    // A percent of a number near the double limit overflows: shown as General.
    EXPECT_EQ(xlsx::formatNumber(1e307, 0, "0.00%"), xlsx::formatGeneral(1e307));
    // The same overflow on the other path: a built-in id and a negative number. 1.7e308 times 100
    // is past the largest double, about 1.8e308.
    EXPECT_EQ(xlsx::formatNumber(-1.7e308, 10, ""), xlsx::formatGeneral(-1.7e308));
}

// Parsed columns and rows count from 0. Letters are base 26 digits running from 1 to 26, so AA is
// 1*26+1 = 27, index 26, and XFD is 24*676+6*26+4 = 16384, index 16383, the last column. The very
// long letter and digit runs must be refused, not wrap around into a valid index.
TEST(XlsxCellRef, ParsesAndBounds) {
    struct Case {
        const char* ref;
        bool ok;
        uint32_t col, row;
    } cases[] = {
        {"A1", true, 0, 0},          {"Z9", true, 25, 8},       {"AA10", true, 26, 9},
        {"xfd1048576", true, 16383, 1048575},                   {"XFE1", false, 0, 0},
        {"A1048577", false, 0, 0},   {"A0", false, 0, 0},       {"1", false, 0, 0},
        {"A", false, 0, 0},          {"A1B", false, 0, 0},      {"ZZZZZZZZZZZZ1", false, 0, 0},
        {"A99999999999999999999", false, 0, 0},
    };
    for (auto& c : cases) {
        // 99 is not an expected value in the table, so a parse that reports success without
        // setting its outputs is caught.
        uint32_t col = 99, row = 99;
        EXPECT_EQ(xlsx::parseCellRef(c.ref, col, row), c.ok) << c.ref;
        // For refused references the 0, 0 in the table is only filler, and what the parser leaves
        // in the outputs is not checked.
        if (c.ok) {
            EXPECT_EQ(col, c.col) << c.ref;
            EXPECT_EQ(row, c.row) << c.ref;
        }
    }
}

// Files written by other programs: cell types, formats, gaps, sheet order.
TEST(XlsxReader, FilesFromOtherWriters) {
    // A null is a gap in a row and an empty array is an empty row; both must keep their place, so
    // "C4 only" comes back in the third column of the fourth row. The text beginning with "=" must
    // stay text.
    json rows = json::array({
        json::array({"商品媒体批量更新", nullptr, "说明"}),
        json::array(),
        json::array({"text", json{{"num", 123456789012}}, json{{"num", 0.256}, {"fmt", "0%"}},
                     json{{"num", 3.14159}, {"fmt", "0.00"}}, json{{"bool", true}}, json{{"num", 1234567.8}, {"fmt", "#,##0"}},
                     json{{"date", "2024-01-15T10:30:00"}, {"fmt", "yyyy-mm-dd"}}, json{{"num", 7}, {"fmt", "@"}}}),
        json::array({nullptr, nullptr, "C4 only"}),
        json::array({" spaced ", "https://cf.shopee.tw/file/abc", "line1\nline2", "=not a formula"}),
    });
    // Numbers are expected as their format shows them, not as stored: the date cell also holds
    // 10:30, but its format has no time part, so only the day appears.
    Rows want = {
        {"商品媒体批量更新", "", "说明"},
        {},
        {"text", "123456789012", "26%", "3.14", "TRUE", "1,234,568", "2024-01-15", "7"},
        {"", "", "C4 only"},
        {" spaced ", "https://cf.shopee.tw/file/abc", "line1\nline2", "=not a formula"},
    };
    json spec = {{"sheets", json::array({json{{"name", "模板"}, {"rows", rows}},
                                         json{{"name", "Second"}, {"rows", json::array({json::array({"x"})})}}})}};
    // xlsxwriter runs twice because its constant memory mode writes strings into the cells instead
    // of the shared string table, which takes the reader down another path.
    struct W {
        const char* writer;
        bool constantMemory;
    } writers[] = {{"openpyxl", false}, {"xlsxwriter", false}, {"xlsxwriter", true}, {"soffice", false}};
    TmpDir tmp;
    for (auto& w : writers) {
        SCOPED_TRACE(std::string(w.writer) + (w.constantMemory ? " (inline strings)" : ""));
        // A missing program skips only its own turn. GTEST_SKIP would return from the whole test
        // and drop the writers still to come.
        if (auto why = writerMissing(w.writer); !why.empty()) {
            std::cout << "[  SKIPPED ] " << w.writer << ": " << why << std::endl;
            continue;
        }
        json s = spec;
        s["writer"] = w.writer;
        s["constant_memory"] = w.constantMemory;
        // The "-cm" suffix keeps the two xlsxwriter runs in separate files.
        auto path = tmp / (std::string(w.writer) + (w.constantMemory ? "-cm" : "") + ".xlsx");
        // An empty string means the book was made; otherwise the returned text shows up in the
        // failure message.
        ASSERT_EQ(makeXlsx(s, path), "");
        auto rd = xlsx::Reader::open(pathToUtf8(path));
        ASSERT_TRUE(rd.ok()) << rd.errorText();
        EXPECT_EQ((*rd)->sheetNames(), (std::vector<std::string>{"模板", "Second"}));
        auto got = (*rd)->rows(0);
        ASSERT_TRUE(got.ok()) << got.errorText();
        EXPECT_EQ(*got, want);
        // Read from the same Reader after the first sheet, so reading one sheet must not spoil the
        // next.
        auto second = (*rd)->rows(1);
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(*second, (Rows{{"x"}}));
    }
}

// Cached formula values and rich text, as xlsxwriter and LibreOffice store them.
TEST(XlsxReader, FormulasAndRichText) {
    // The reader must give the stored result of a formula, formatted like any other number: 0.5
    // under "0%" becomes 50%. The three rich text runs must join into one string with nothing
    // between them.
    json rows = json::array({json::array({json{{"formula", "=1+2"}, {"value", 3}}, json{{"formula", "=\"a\"&\"b\""}, {"value", "ab"}},
                                          json{{"rich", json::array({"红色", "粗体", "尾"})}},
                                          json{{"formula", "=0.5"}, {"value", 0.5}, {"fmt", "0%"}}})});
    TmpDir tmp;
    for (const char* writer : {"xlsxwriter", "soffice"}) {
        SCOPED_TRACE(writer);
        if (auto why = writerMissing(writer); !why.empty()) {
            std::cout << "[  SKIPPED ] " << writer << ": " << why << std::endl;
            continue;
        }
        auto path = tmp / (std::string(writer) + ".xlsx");
        ASSERT_EQ(makeXlsx({{"writer", writer}, {"sheets", json::array({json{{"name", "S"}, {"rows", rows}}})}}, path), "");
        EXPECT_EQ(readRows(path), (Rows{{"3", "ab", "红色粗体尾", "50%"}}));
    }
}

// Hand-made parts for what the big writers never produce but files in the
// wild do: missing references, prefixed names, phonetic runs, escapes.
TEST(XlsxReader, HandMadeStructures) {
    TmpDir tmp;
    // sst is the whole shared strings part, and stays empty where no cell has t="s".
    struct Case {
        const char* what;
        std::string sheet;
        std::string sst;
        // Positions are worked out from the markup. In the gaps case rows 1 and 2 come back empty,
        // and the cell without a reference follows E3, so it lands in F. In the escapes case
        // _x000D_ becomes a carriage return and _x005F_ an underscore; the x0041_ after it must
        // stay as it is, since decoding the result a second time would turn it into "A". A formula
        // without a stored value reads as empty and, being last in its row, is dropped.
        Rows want;
    } cases[] = {
        {"rows and cells without references", sheetXml("<row><c><v>1</v></c><c><v>2</v></c></row><row><c t=\"inlineStr\"><is><t>x</t></is></c></row>"), "",
         {{"1", "2"}, {"x"}}},
        {"gaps kept by reference, leading empty rows",
         sheetXml(R"(<row r="3"><c r="B3"><v>1</v></c><c r="E3" t="inlineStr"><is><t>e</t></is></c><c><v>6</v></c></row>)"), "",
         {{}, {}, {"", "1", "", "", "e", "6"}}},
        {"shared strings with rich runs, phonetics, escapes",
         sheetXml(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row>)"),
         R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><r><t>ab</t></r><r><rPr/><t xml:space="preserve"> cd</t></r></si>)"
         R"(<si><t>漢字</t><rPh sb="0" eb="2"><t>かんじ</t></rPh></si><si><t>a_x000D_b_x005F_x0041_</t></si></sst>)",
         {{"ab cd", "漢字", "a\rb_x0041_"}}},
        {"booleans, errors, formula strings, dates as text",
         sheetXml(R"(<row><c t="b"><v>0</v></c><c t="e"><v>#N/A</v></c><c t="str"><f>A1</f><v>s</v></c><c t="d"><v>2024-01-15</v></c><c><f>1/0</f></c></row>)"),
         "", {{"FALSE", "#N/A", "s", "2024-01-15"}}},
        {"prefixed element names",
         R"(<?xml version="1.0"?><x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData><x:row r="1"><x:c r="B1" t="inlineStr"><x:is><x:t>p</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>)",
         "", {{"", "p"}}},
        {"trailing empty cells and rows dropped",
         sheetXml(R"(<row r="1"><c r="A1"><v>1</v></c><c r="C1" t="inlineStr"><is><t></t></is></c></row><row r="5"><c r="A5" s="0"/></row>)"), "",
         {{"1"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = tmp / "hand.xlsx";
        // The path is shared by all cases, so a failed write has to stop the test here.
        ASSERT_TRUE(RawBook().sheets({{"S", c.sheet}}, c.sst).write(path));
        EXPECT_EQ(readRows(path), c.want);
    }
}

TEST(XlsxReader, WorkbookPartsFollowRelationships) {
    TmpDir tmp;
    // Workbook order wins over part names; the workbook part is found through
    // the package relationships; absolute targets resolve from the root.
    RawBook b;
    // Drops whatever RawBook starts with, so that only the parts set below can be found, none of
    // them under the usual xl/ folder.
    b.files.clear();
    b.files["_rels/.rels"] =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="a" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/book/main.xml"/></Relationships>)";
    // The sheet order here is the reverse of the relationship ids and of the part names: First is
    // r2, which leads to b.xml, and Second is r1, which leads to a.xml.
    b.files["book/main.xml"] =
        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><workbookPr date1904="1"/><sheets><sheet name="First" r:id="r2"/><sheet name="Second" r:id="r1"/></sheets></workbook>)";
    // Relative targets start from the folder of the workbook part, so sheets/a.xml is
    // book/sheets/a.xml. The ".." in the absolute target must be folded away to reach
    // book/sheets/b.xml.
    b.files["book/_rels/main.xml.rels"] =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="sheets/a.xml"/><Relationship Id="r2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/book/sheets/../sheets/b.xml"/><Relationship Id="r3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="st.xml"/></Relationships>)";
    // A cell's s attribute counts within cellXfs only. If the xf in cellStyleXfs were counted too,
    // s="1" would land on the General entry and an unstyled cell on the date format, swapping the
    // two results expected below.
    b.files["book/st.xml"] =
        R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/></numFmts><cellStyleXfs count="1"><xf numFmtId="164"/></cellStyleXfs><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs></styleSheet>)";
    b.files["book/sheets/a.xml"] = sheetXml(R"(<row><c><v>1</v></c></row>)");
    // The same 0 twice, with and without the date style, so the difference in the output can come
    // only from the style.
    b.files["book/sheets/b.xml"] = sheetXml(R"(<row><c s="1"><v>0</v></c><c><v>0</v></c></row>)");
    auto path = tmp / "rels.xlsx";
    ASSERT_TRUE(b.write(path));
    auto rd = xlsx::Reader::open(pathToUtf8(path));
    ASSERT_TRUE(rd.ok()) << rd.errorText();
    EXPECT_EQ((*rd)->sheetNames(), (std::vector<std::string>{"First", "Second"}));
    // 1904-01-01 needs the style lookup and the workbook's date1904 flag to work together.
    EXPECT_EQ(*(*rd)->rows(0), (Rows{{"1904-01-01", "0"}}));
    EXPECT_EQ(*(*rd)->rows(1), (Rows{{"1"}}));
}

// Untrusted input: each case gives a clear error and stays within bounds.
TEST(XlsxReader, HostileAndBrokenFiles) {
    TmpDir tmp;
    // Each entity repeats the one before it ten times, from 10 letters in a to 100,000,000 in h.
    // The expected error names the DTD, so the part is refused for declaring one, not for the size
    // of the expanded text.
    const std::string laughs =
        R"(<?xml version="1.0"?><!DOCTYPE sst [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
        R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">)"
        R"(<!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">]>)"
        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>&h;</t></si></sst>)";
    // The cell points at shared string 0, so reading this sheet needs the shared strings part.
    const std::string oneCell = sheetXml(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)");
    // 64 MiB of spaces, which deflate shrinks to a tiny fraction. The case keeps the default
    // limits, so those must already refuse it.
    std::string bombSheet = sheetXml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + std::string(64u << 20, ' ') + "</t></is></c></row>");

    struct Case {
        const char* what;
        std::function<bool(const fs::path&)> make;
        // The prefix pins down the stage that fails: opening the book, finding a sheet in it, or
        // reading the sheet.
        const char* wantPrefix;
        // An empty string is found in any text, so such a case checks the prefix alone.
        const char* wantWords;
        xlsx::Limits lim;
    } cases[] = {
        {"zip bomb", [&](const fs::path& p) { return RawBook().sheets({{"S", bombSheet}}).write(p); }, "读取工作表失败：", "压缩炸弹", {}},
        {"billion laughs in shared strings", [&](const fs::path& p) { return RawBook().sheets({{"S", oneCell}}, laughs).write(p); },
         "读取工作表失败：", "DTD", {}},
        {"external entity in the workbook",
         [&](const fs::path& p) {
             // The declaration sits in the workbook part, which is parsed while opening, so the
             // error carries the opening prefix, unlike the shared strings case above.
             RawBook b;
             b.sheets({{"S", oneCell}});
             b.files["xl/workbook.xml"] =
                 R"(<?xml version="1.0"?><!DOCTYPE workbook [<!ENTITY x SYSTEM "file:///etc/passwd">]><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets><sheet name="&x;"/></sheets></workbook>)";
             return b.write(p);
         },
         "打开 xlsx 失败：", "DTD", {}},
        {"text file renamed", [](const fs::path& p) { return writeFileAtomic(p, "id,name\n1,x\n").ok(); }, "打开 xlsx 失败：", "zip", {}},
        {"empty file", [](const fs::path& p) { return writeFileAtomic(p, "").ok(); }, "打开 xlsx 失败：", "", {}},
        {"truncated file",
         [&](const fs::path& p) {
             // A zip keeps its directory of entries at the end of the file, so the first half of a
             // valid book has lost it.
             RawBook b;
             b.sheets({{"S", sheetXml(std::string(200000, ' '))}});
             if (!b.write(p)) return false;
             auto data = *readFile(p);
             return writeFileAtomic(p, data.substr(0, data.size() / 2)).ok();
         },
         "打开 xlsx 失败：", "", {}},
        {"no sheets", [](const fs::path& p) { return RawBook().sheets({}).write(p); }, "xlsx 没有工作表", "", {}},
        {"column beyond XFD", [](const fs::path& p) { return RawBook().sheets({{"S", sheetXml(R"(<row><c r="XFE1"><v>1</v></c></row>)")}}).write(p); },
         "读取工作表失败：", "XFE1", {}},
        {"row beyond the sheet", [](const fs::path& p) { return RawBook().sheets({{"S", sheetXml(R"(<row r="99999999999"><c><v>1</v></c></row>)")}}).write(p); },
         "读取工作表失败：", "99999999999", {}},
        {"sheet part outside the package",
         [&](const fs::path& p) {
             // The target climbs above the package root. It must end as a sheet that is not found,
             // and only when the sheet is read, since opening does not fail.
             RawBook b;
             b.sheets({{"S", oneCell}});
             b.files["xl/_rels/workbook.xml.rels"] =
                 R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="../../../../etc/passwd"/></Relationships>)";
             return b.write(p);
         },
         "读取工作表失败：", "找不到工作表", {}},
        {"shared string index out of range", [&](const fs::path& p) { return RawBook().sheets({{"S", sheetXml(R"(<row><c t="s"><v>5</v></c></row>)")}}).write(p); },
         "读取工作表失败：", "共享字符串", {}},
        // Two shared strings: index 1 is the last one, index 2 is one past it.
        {"shared string index equal to the count",
         [&](const fs::path& p) {
             // The first cell must pass, so an error naming index 1 would show a bound that is one
             // too strict.
             return RawBook()
                 .sheets({{"S", sheetXml(R"(<row><c t="s"><v>1</v></c><c t="s"><v>2</v></c></row>)")}},
                         R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="2" uniqueCount="2"><si><t>a</t></si><si><t>b</t></si></sst>)")
                 .write(p);
         },
         "读取工作表失败：", "共享字符串索引无效：2", {}},
        {"too many entries",
         [&](const fs::path& p) {
             RawBook b;
             b.sheets({{"S", oneCell}});
             // The 20 extra entries alone exceed the cap of 10, and they must count although
             // nothing in the book refers to them.
             for (int i = 0; i < 20; i++) b.files["junk/" + std::to_string(i)] = "x";
             return b.write(p);
         },
         "打开 xlsx 失败：", "条目过多", xlsx::Limits{.maxEntries = 10}},
        {"inflated total over the cap", [&](const fs::path& p) { return RawBook().sheets({{"S", sheetXml(std::string(3u << 20, ' '))}}).write(p); },
         "读取工作表失败：", "上限", xlsx::Limits{.maxInflatedTotal = 1u << 20}},
        {"sparse far cells multiply slots",
         [&](const fs::path& p) {
             // Only 200 cells are stored, but a value in XFD makes its row 16384 slots wide. 64
             // such rows fill the cap of 1,048,576 exactly and the 65th goes over, so the limit
             // has to count slots, not stored cells.
             std::string rows;
             for (int r = 1; r <= 200; r++) rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"XFD" + std::to_string(r) + "\"><v>1</v></c></row>";
             return RawBook().sheets({{"S", sheetXml(rows)}}).write(p);
         },
         "读取工作表失败：", "单元格过多", xlsx::Limits{.maxCells = 1u << 20}},
        {"one long shared string in every cell",
         [&](const fs::path& p) {
             // The 1 MiB string is stored once but used by 600 cells, about 600 MiB if copied out,
             // against a cap of 64 MiB. The limit has to count the text handed out, not the size
             // of the parts.
             std::string rows;
             for (int r = 1; r <= 300; r++) rows += "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c></row>";
             return RawBook()
                 .sheets({{"S", sheetXml(rows)}},
                         "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>" + std::string(1u << 20, 'x') + "</t></si></sst>")
                 .write(p);
         },
         "读取工作表失败：", "文本总量", xlsx::Limits{.maxTextBytes = 64u << 20}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = tmp / "bad.xlsx";
        ASSERT_TRUE(c.make(path));
        // readFirstSheet both opens and reads, so failures of either stage arrive through this one
        // call.
        auto got = xlsx::readFirstSheet(pathToUtf8(path), c.lim);
        // Must be an ASSERT, as the checks below make sense only when there is an error text.
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(hasPrefix(got.errorText(), c.wantPrefix)) << got.errorText();
        EXPECT_NE(got.errorText().find(c.wantWords), std::string::npos) << got.errorText();
    }
}
