// The keyword library against workbooks written by openpyxl and LibreOffice
// (from an openpyxl file and from CSV), and the library file on disk.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "../support/testutil.h"
#include "../support/xlsx_testutil.h"
#include "app/app.h"
#include "bridge/serve_host.h"
#include "keywords/keyword_library.h"
#include "app/operations.h"
#include "platform/platform.h"

using namespace nimbra;
using namespace nimbra::test;

namespace {

json sheetOf(const json& rows) { return json{{"sheets", json::array({json{{"name", "热搜词"}, {"rows", rows}}})}}; }

std::string book(const TmpDir& tmp, const std::string& writer, const json& rows, const std::string& name) {
    auto path = tmp / name;
    auto spec = sheetOf(rows);
    spec["writer"] = writer;
    auto why = makeXlsx(spec, path);
    EXPECT_EQ(why, "");
    return pathToUtf8(path);
}

KeywordLib kw(std::string w, int64_t idx, std::string val, std::string count = "", std::string cat = "") {
    return KeywordLib{std::move(w), idx, std::move(val), std::move(count), std::move(cat)};
}

unsigned modeOf(const fs::path& p) {
#ifdef _WIN32
    // Windows has no modes (files take the folder's inherited access): only
    // that the file is there is checked, as the mode the Linux side expects.
    if (!fs::exists(p)) return 0;
    return fs::is_directory(p) ? 0700u : 0600u;
#else
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
#endif
}

}  // namespace

TEST(KeywordLibrary, HeaderNormalFormAndNumbers) {
    EXPECT_EQ(normHeader(" 熱搜詞 "), "热搜词");
    EXPECT_EQ(normHeader("搜 索\u00a0指數\t"), "搜索指数");
    EXPECT_EQ(normHeader("一級類目/CAT"), "一级类目/cat");
    EXPECT_EQ(normHeader("推薦價 競爭 藍海 產品總數 關鍵詞 導 銷量 環 範 級"), "推荐价竞争蓝海产品总数关键词导销量环范级");

    struct Case {
        const char* in;
        int64_t want;
    } cases[] = {
        {"1,234", 1234},
        {" 12 345 ", 12345},
        {"1.2万", 0},
        {"-5", -5},
        {"+7", 7},
        {"", 0},
        {"-", 0},
        {"12a", 0},
        {"\u00a0 88\t", 88},
        {"9223372036854775807", INT64_MAX},
        {"99999999999999999999", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-99,999,999,999,999,999,999", INT64_MIN},
    };
    for (auto& c : cases) EXPECT_EQ(parseIntSafe(c.in), c.want) << c.in;
}

// Every shape of workbook the site and the sellers' tools produce.
TEST(KeywordLibrary, ParsesWorkbooksOfOtherWriters) {
    for (auto w : {"openpyxl", "soffice", "csv"})
        if (auto why = writerMissing(w); !why.empty()) GTEST_SKIP() << why;
    TmpDir tmp;

    // Title rows above a traditional-script header; numbers as text and as
    // formatted numbers; a word without index; an empty keyword row.
    json traditional = json::array({
        json::array({"知蝦 熱搜詞導出"}),
        json::array({"導出時間：2025-01-02"}),
        json::array({"排名", "熱搜詞", "搜索指數", "商品數", "類目"}),
        json::array({"1", " 收納盒 ", "1,234", "12,000", "居家生活"}),
        json::array({"2", "保溫杯", json{{"num", 12345}, {"fmt", "#,##0"}}, json{{"num", 88}}, "廚房"}),
        json::array({"3", "", "999", "1", "空詞"}),
        json::array({"4", "手機殼", "1.2万", nullptr, nullptr}),
        json::array({"5", "收納盒", " 12 345 "}),
    });
    std::vector<KeywordLib> wantTraditional = {
        kw("收納盒", 1234, "1,234", "12,000", "居家生活"), kw("保溫杯", 12345, "12,345", "88", "廚房"),
        kw("手機殼", 0, "1.2万"), kw("收納盒", 12345, "12 345"),
    };

    // Simplified header with spaces and no-break spaces, no optional columns.
    json spaced = json::array({
        json::array({"热 搜\u00a0词", "搜索量"}),
        json::array({"蓝牙耳机", json{{"num", 5000}}}),
        json::array({"  ", "7"}),
    });

    // The header on row 12 (position 11) is still found.
    json late = json::array();
    for (int i = 0; i < 11; i++) late.push_back(json::array({"说明 " + std::to_string(i)}));
    late.push_back(json::array({"分类", "关键词", "搜索指数", "竞争度"}));
    late.push_back(json::array({"3C", "充电宝", "4,321", "高"}));

    struct Case {
        std::string name, writer;
        json rows;
        std::vector<KeywordLib> want;
    } cases[] = {
        {"traditional", "openpyxl", traditional, wantTraditional},
        {"traditional-lo", "soffice", traditional, wantTraditional},
        {"spaced", "soffice", spaced, {kw("蓝牙耳机", 5000, "5000")}},
        {"late", "openpyxl", late, {kw("充电宝", 4321, "4,321", "高", "3C")}},
        // LibreOffice reads "4,321" of a CSV file as the number 4321 (General).
        {"late-csv", "csv", late, {kw("充电宝", 4321, "4321", "高", "3C")}},
        // "热搜指数" before the keyword title takes the keyword role; after it, the index role.
        {"hot-index-first", "openpyxl", json::array({json::array({"热搜指数", "关键词"}), json::array({"500", "手套"})}),
         {kw("500", 0, "")}},
        {"hot-index-after", "openpyxl", json::array({json::array({"关键词", "热搜指数"}), json::array({"手套", "500"})}),
         {kw("手套", 500, "500")}},
        // Accepted as header through "搜索", but no index column.
        {"popularity", "openpyxl", json::array({json::array({"热搜词", "搜索人气"}), json::array({"围巾", "900"})}),
         {kw("围巾", 0, "")}},
    };
    for (auto& c : cases) {
        auto got = parseKeywordExcel(book(tmp, c.writer, c.rows, c.name + ".xlsx"));
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.errorText();
        EXPECT_EQ(json(*got), json(c.want)) << c.name;
    }
}

TEST(KeywordLibrary, RefusesWorkbooksWithoutKeywords) {
    if (auto why = writerMissing("openpyxl"); !why.empty()) GTEST_SKIP() << why;
    TmpDir tmp;
    json thirteen = json::array();
    for (int i = 0; i < 12; i++) thirteen.push_back(json::array({"行 " + std::to_string(i), "x"}));
    thirteen.push_back(json::array({"热搜词", "搜索指数"}));
    thirteen.push_back(json::array({"毛巾", "10"}));

    struct Case {
        std::string name;
        json rows;
        std::string want;
    } cases[] = {
        {"row13", thirteen,
         "未识别到表头（需含「热搜词/关键词」列和「搜索指数/搜索量」列）。文件前几行：\n[行 0 | x]\n[行 1 | x]\n[行 2 | x]\n"},
        {"no-index", json::array({json::array({"关键词", "类目"}), json::array({"毛巾", "家居"})}),
         "未识别到表头（需含「热搜词/关键词」列和「搜索指数/搜索量」列）。文件前几行：\n[关键词 | 类目]\n[毛巾 | 家居]\n"},
        {"header-only", json::array({json::array({"热搜词", nullptr, "搜索指数"}), json::array({"", "孤立", "5"})}),
         "表头识别成功但没读到数据行（表头：热搜词 |  | 搜索指数）"},
        {"empty", json::array(), "工作表为空"},
    };
    for (auto& c : cases) {
        auto got = parseKeywordExcel(book(tmp, "openpyxl", c.rows, c.name + ".xlsx"));
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.errorText(), c.want) << c.name;
    }

    std::ofstream(tmp / "not.xlsx") << "热搜词,搜索指数\n毛巾,10\n";
    auto bad = parseKeywordExcel(pathToUtf8(tmp / "not.xlsx"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.errorText().rfind("打开 xlsx 失败：", 0), 0u) << bad.errorText();
}

TEST(KeywordLibrary, MergeKeepsTheHighestIndexPerWord) {
    std::vector<KeywordLib> stored = {kw("a", 500, "500", "1", "旧"), kw("b", 500, "500", "1", "旧"),
                                      kw("dup", 1, "1"), kw("dup", 2, "2", "", "后者")};
    std::vector<KeywordLib> parsed = {kw("a", 500, "500", "9", "新"), kw("b", 501, "501", "9", "新"),
                                      kw("c", 10, "10", "", "x"),    kw("c", 30, "30", "", "first30"),
                                      kw("c", 30, "30", "", "second30"), kw("c", 20, "20")};
    auto m = mergeKeywords(stored, parsed);
    EXPECT_EQ(m.added, 1);
    std::vector<KeywordLib> want = {kw("b", 501, "501", "9", "新"), kw("a", 500, "500", "1", "旧"),
                                    kw("c", 30, "30", "", "first30"), kw("dup", 2, "2", "", "后者")};
    EXPECT_EQ(json(m.list), json(want));
}

// The import as the bridge runs it: the dialog, the merge across two
// workbooks of different writers, the file and its permissions, and a
// damaged file kept aside.
TEST(KeywordLibrary, ImportThroughTheBridge) {
    for (auto w : {"openpyxl", "soffice"})
        if (auto why = writerMissing(w); !why.empty()) GTEST_SKIP() << why;
    TempHome home;
    TmpDir tmp;
    DialogScript dialog(tmp / "dialog");

    auto first = book(tmp, "openpyxl",
                      json::array({json::array({"热搜词", "搜索指数", "商品数", "类目"}),
                                   json::array({"收纳盒", "500", "10", "居家"}),
                                   json::array({"保温杯", "500", "20", "厨房"}),
                                   json::array({"雨伞", "90", "5", "户外"})}),
                      "first.xlsx");
    auto second = book(tmp, "soffice",
                       json::array({json::array({"熱搜詞", "搜索指數", "產品數", "類目"}),
                                    json::array({"收纳盒", "500", "99", "新类目"}),
                                    json::array({"保温杯", "501", "77", "新类目"}),
                                    json::array({"手机壳", "2,000", "1", "配件"})}),
                       "second.xlsx");

    App app("default");
    bridge::Registry reg;
    bindOperations(reg, app);
    bridge::ServeHost host(reg, "tok");
    auto port = host.bind(0);
    ASSERT_TRUE(port.ok()) << port.errorText();
    std::thread th([&] { host.run(); });
    httplib::Client cli("127.0.0.1", *port);
    cli.set_read_timeout(120, 0);
    auto call = [&](const std::string& op) {
        auto r = cli.Post(("/call/" + op).c_str(), httplib::Headers{{"X-Bridge-Token", "tok"}}, "[]", "application/json");
        EXPECT_TRUE(r && r->status == 200);
        return r ? json::parse(r->body) : json();
    };
    auto lib = kwLibPath();

    EXPECT_EQ(call("LoadKeywordLibrary")["result"], "[]");
    dialog.answer("open", "");
    EXPECT_EQ(call("ImportKeywordLibrary")["result"], "");  // cancelled
    EXPECT_FALSE(fs::exists(lib));
    auto calls = dialog.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("open|选择知虾导出的热搜词 xlsx|"), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("Excel 文件 (*.xlsx)|*.xlsx"), std::string::npos) << calls[0];

    dialog.answer("open", first);
    auto a = json::parse(call("ImportKeywordLibrary")["result"].get<std::string>());
    EXPECT_EQ(a["added"], 3);
    EXPECT_EQ(a["total"], 3);
    ASSERT_EQ(a["list"].size(), 3u);
    EXPECT_EQ(a["list"][2]["word"], "雨伞");
    EXPECT_EQ(lib.parent_path(), platform::dataDir());
    EXPECT_EQ(modeOf(lib), 0600u);
    EXPECT_EQ(modeOf(lib.parent_path()), 0700u);
    auto storedText = *readFile(lib);
    EXPECT_EQ(json::parse(storedText), a["list"]);
    EXPECT_EQ(call("LoadKeywordLibrary")["result"], storedText);

    // The same workbook again changes nothing.
    auto again = json::parse(call("ImportKeywordLibrary")["result"].get<std::string>());
    EXPECT_EQ(again["added"], 0);
    EXPECT_EQ(again["total"], 3);
    EXPECT_EQ(*readFile(lib), storedText);

    // LibreOffice's workbook: equal index keeps, higher index replaces the whole record.
    dialog.answer("open", second);
    auto b = json::parse(call("ImportKeywordLibrary")["result"].get<std::string>());
    EXPECT_EQ(b["added"], 1);
    EXPECT_EQ(b["total"], 4);
    json want = json::array({json{{"word", "手机壳"}, {"searchIdx", 2000}, {"searchVal", "2,000"}, {"itemCount", "1"}, {"cat", "配件"}},
                             json{{"word", "保温杯"}, {"searchIdx", 501}, {"searchVal", "501"}, {"itemCount", "77"}, {"cat", "新类目"}},
                             json{{"word", "收纳盒"}, {"searchIdx", 500}, {"searchVal", "500"}, {"itemCount", "10"}, {"cat", "居家"}},
                             json{{"word", "雨伞"}, {"searchIdx", 90}, {"searchVal", "90"}, {"itemCount", "5"}, {"cat", "户外"}}});
    EXPECT_EQ(b["list"], want);
    EXPECT_EQ(json::parse(*readFile(lib)), want);

    // A failed import leaves the library as it was.
    std::ofstream(tmp / "bad.xlsx") << "not a workbook";
    dialog.answer("open", pathToUtf8(tmp / "bad.xlsx"));
    auto bad = call("ImportKeywordLibrary");
    EXPECT_EQ(bad["error"]["message"].get<std::string>().rfind("打开 xlsx 失败：", 0), 0u) << bad.dump();
    EXPECT_EQ(json::parse(*readFile(lib)), want);

    // A damaged library reads as empty, and the next import keeps a copy.
    std::string damaged = "[{\"word\":\"收纳盒\",\"searchIdx\":5";
    ASSERT_TRUE(writeFileAtomic(lib, damaged).ok());
    EXPECT_EQ(call("LoadKeywordLibrary")["result"], "[]");
    dialog.answer("open", first);
    auto c = json::parse(call("ImportKeywordLibrary")["result"].get<std::string>());
    EXPECT_EQ(c["added"], 3);
    EXPECT_EQ(c["total"], 3);
    ASSERT_TRUE(c.contains("keptAside")) << c.dump();
    fs::path aside = c["keptAside"].get<std::string>();
    EXPECT_EQ(aside.parent_path(), lib.parent_path());
    EXPECT_EQ(*readFile(aside), damaged);
    EXPECT_EQ(modeOf(aside), 0600u);

    host.stop();
    th.join();
}

TEST(KeywordLibrary, SaveErrors) {
    TempHome home;
    // The data folder's place is taken by a file.
    ASSERT_TRUE(writeFileAtomic(home.roaming() / "nimbra-simplified", "x").ok());
    auto st = saveKeywordLib({kw("a", 1, "1")});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.errorText().rfind("创建词库目录失败：", 0), 0u) << st.errorText();
    EXPECT_TRUE(loadKeywordLib().empty());
    EXPECT_EQ(LoadKeywordLibrary(), "[]");
}
