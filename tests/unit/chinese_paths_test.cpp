// Chinese and spaces in file and folder names, handed over as UTF-8 text the
// way the page and the settings hand them. On Windows a path made from narrow
// text the plain way reads it in the code page, so a step that does so names
// some other file; each case checks the file by its wide name too.
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/testutil.h"
#include "../support/xlsx_testutil.h"
#include "common/paths.h"
#include "common/strings.h"
#include "keywords/keyword_library.h"
#include "store/persist.h"
#include "workbook/xlsx.h"
#include "workbook/xlsx_reader.h"

using namespace nimbra;
using namespace nimbra::test;

namespace {

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(pathToUtf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ChinesePaths, WorkbookWrittenReadAndImportedAsKeywords) {
    TempHome home;
    TmpDir tmp;
    auto folder = tmp.dir / pathFromUtf8("用户 张三");
    fs::create_directories(folder);
    const std::string file = pathToUtf8(folder) + "/热搜词 导出.xlsx";

    xlsx::Row head{"热搜词", "搜索指数", "商品数"}, a{"收纳盒", "500", "10"}, b{"雨伞", "90", "5"};
    auto st = writeWorkbook(file, "热搜词", {&head, &a, &b});
    ASSERT_TRUE(st.ok()) << st.errorText();
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"热搜词 导出.xlsx"});

    auto back = xlsx::readFirstSheet(file);
    ASSERT_TRUE(back.ok()) << back.errorText();
    EXPECT_EQ(back->rows, (std::vector<xlsx::Row>{head, a, b}));

    auto imported = importKeywordFile(file);
    ASSERT_TRUE(imported.ok()) << imported.errorText();
    auto r = json::parse(*imported);
    EXPECT_EQ(r["added"], 2);
    ASSERT_EQ(loadKeywordLib().size(), 2u);

    // A name that is not there is reported as missing, not as some other file.
    auto missing = xlsx::readFirstSheet(pathToUtf8(folder) + "/不存在.xlsx");
    EXPECT_FALSE(missing.ok());
}

TEST(ChinesePaths, GeneratedImagesInAChosenFolder) {
    TempHome home;
    TmpDir tmp;
    auto chosen = tmp.dir / pathFromUtf8("生成的 图片");
    ResultStore store(tmp.dir / "profile", "  " + pathToUtf8(chosen) + " ");
    EXPECT_EQ(store.generatedDir(), chosen);
    auto st = store.saveGeneratedImage("1234", dataURL("image/png", "png-bytes"));
    ASSERT_TRUE(st.ok()) << st.errorText();
    EXPECT_EQ(namesIn(chosen), std::vector<std::string>{"1234.png"});
    auto loaded = store.loadGeneratedImage("1234");
    ASSERT_TRUE(loaded.ok()) << loaded.errorText();
    EXPECT_EQ(*loaded, dataURL("image/png", "png-bytes"));
}
