// Every export writes every change the store knows for its products, and
// the title work kept per profile that feeds it.
#include <gtest/gtest.h>

#include "../support/testutil.h"
#include "../support/xlsx_testutil.h"
#include "app/app.h"
#include "app/operations.h"
#include "store/persist.h"
#include "workbook/xlsx.h"

using namespace nimbra;
using namespace nimbra::test;

namespace {

std::string inlineRow(int r, const std::vector<std::string>& cells) {
    std::string out = "<row r=\"" + std::to_string(r) + "\">";
    for (auto& c : cells) out += "<c t=\"inlineStr\"><is><t>" + c + "</t></is></c>";
    return out + "</row>";
}

class KnownChangesTest : public testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<App>("default");
        bindOperations(reg, *app);
        dialog = std::make_unique<DialogScript>(home.root() / "dialog");
        // Products 101..103, each with a cover and one image, under a
        // header and a description row.
        std::string rows = inlineRow(1, {"et_title_product_id", "et_title_product_name", "ps_item_cover_image", "ps_item_image.1"}) +
                           inlineRow(2, {"说明"});
        for (int k = 0; k < 3; k++) {
            auto id = std::to_string(101 + k);
            rows += inlineRow(3 + k, {id, "name " + id, "http://img/c" + id, "http://img/i" + id});
        }
        book = tmp / "book.xlsx";
        ASSERT_TRUE(RawBook().sheets({{"S", sheetXml(rows)}}).write(book));
        for (const char* op : {"OpenImageExcel", "OpenTitleExcel"}) {
            dialog->answer("open", pathToUtf8(book));
            auto r = call(op);
            ASSERT_TRUE(r.ok()) << r.errorText();
            ASSERT_EQ(r->size(), 3u);
        }
    }
    Result<json> call(const std::string& op, json args = json::array()) { return reg.call(op, args); }
    ResultStore store() { return resultStore(app->settings); }

    // Runs an export into `name` and reads the product rows back.
    std::vector<std::vector<std::string>> exported(const std::string& op, json args, const std::string& name) {
        auto out = tmp / name;
        dialog->answer("save", pathToUtf8(out));
        auto r = call(op, std::move(args));
        EXPECT_TRUE(r.ok()) << r.errorText();
        auto rows = xlsx::readFirstSheet(pathToUtf8(out));
        EXPECT_TRUE(rows.ok()) << rows.errorText();
        if (!rows.ok()) return {};
        std::vector<std::vector<std::string>> back(rows->rows.begin() + 2, rows->rows.end());
        return back;
    }

    TempHome home;
    TmpDir tmp;
    std::unique_ptr<App> app;
    bridge::Registry reg;
    std::unique_ptr<DialogScript> dialog;
    fs::path book;
};

json titleState(const std::string& id, const std::string& status, const std::string& title, bool rejected) {
    return json{{"id", id}, {"status", status}, {"title", title}, {"model", title}, {"stripped", json::array()},
                {"error", ""}, {"rejected", rejected}};
}

}  // namespace

TEST_F(KnownChangesTest, TitleStatesMergeByIdAndSurviveDamage) {
    ASSERT_TRUE(call("SaveTitleStates", json::array({json::array({titleState("101", "done", "T1", false),
                                                                  titleState("102", "failed", "", false)})}))
                    .ok());
    ASSERT_TRUE(call("SaveTitleStates", json::array({json::array({titleState("103", "done", "T3", true)})})).ok());
    auto all = call("LoadTitleStates");
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0]["title"], "T1");
    EXPECT_EQ((*all)[1]["status"], "failed");
    EXPECT_EQ((*all)[2]["rejected"], true);
    // A status that is neither done nor failed forgets the product.
    ASSERT_TRUE(call("SaveTitleStates", json::array({json::array({titleState("102", "", "", false)})})).ok());
    EXPECT_EQ(call("LoadTitleStates")->size(), 2u);
    // Wrong types are refused at the bridge.
    EXPECT_FALSE(call("SaveTitleStates", json::array({json::array({json{{"id", "101"}, {"rejected", "yes"}}})})).ok());

    auto path = store().titleStatePath();
#ifndef _WIN32
    // Windows keeps the file to its owner through its folder's access list
    // (tests/windows/platform_test.cpp), not through mode bits.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    // A damaged file reads as none; the next save writes a new one and keeps
    // the damaged bytes beside it.
    ASSERT_TRUE(writeFileAtomic(path, "{\"101\": {\"status\": \"do").ok());
    EXPECT_TRUE(call("LoadTitleStates")->empty());
    ASSERT_TRUE(call("SaveTitleStates", json::array({json::array({titleState("101", "done", "again", false)})})).ok());
    EXPECT_EQ(*readFile(fs::path(pathToUtf8(path) + ".corrupt")), "{\"101\": {\"status\": \"do");
    EXPECT_EQ((*call("LoadTitleStates"))[0]["title"], "again");
    // A file that cannot be read is never replaced by the changed records alone.
    fs::remove(path);
    fs::create_directories(path);
    EXPECT_FALSE(call("SaveTitleStates", json::array({json::array({titleState("101", "done", "x", false)})})).ok());
    EXPECT_TRUE(fs::is_directory(path));
}

// The title export and the image export of the same products carry the
// same cells: replaced images and adopted titles in both.
TEST_F(KnownChangesTest, EveryExportWritesEveryKnownChange) {
    ASSERT_TRUE(call("SaveReplaceStates", json::array({json::array({
                    json{{"id", "101"}, {"coverUrl", ""}, {"replaced", true}, {"origCover", "http://img/c101"},
                         {"newImages", {"http://new/a0", "http://new/a1"}}},
                    json{{"id", "102"}, {"coverUrl", "http://new/b0"}, {"replaced", true}, {"origCover", "http://img/c102"}},
                    json{{"id", "103"}, {"coverUrl", "http://new/never"}, {"replaced", false}, {"origCover", ""}},
                })}))
                    .ok());
    ASSERT_TRUE(call("SaveTitleStates", json::array({json::array({titleState("101", "done", " A title ", false),
                                                                  titleState("102", "done", "B title", false),
                                                                  titleState("103", "done", "C title", true)})}))
                    .ok());
    using Rows = std::vector<std::vector<std::string>>;
    const Rows want = {{"101", "A title", "http://new/a0", "http://new/a1"},
                       {"102", "B title", "http://new/b0", "http://img/i102"},
                       {"103", "name 103", "http://img/c103", "http://img/i103"}};

    // The title tab sends only titles; the image tab only images.
    json titleRows = json::array();
    for (int r : {2, 3, 4}) titleRows.push_back(json{{"rowIndex", r}, {"newName", ""}});
    EXPECT_EQ(exported("ExportTitleExcel", json::array({titleRows}), "titles.xlsx"), want);
    json imageRows = json::array({json{{"rowIndex", 2}, {"imageCols", {2, 3}}, {"newImages", {"http://new/a0", "http://new/a1"}}},
                                  json{{"rowIndex", 3}, {"coverUrl", "http://new/b0"}, {"replaced", true}},
                                  json{{"rowIndex", 4}}});
    EXPECT_EQ(exported("ExportReplacedExcel", json::array({imageRows, ""}), "images.xlsx"), want);
    EXPECT_EQ(exported("ExportImageExcel", json::array({imageRows}), "images2.xlsx"), want);
    EXPECT_EQ(exported("ExportImageSetExcel", json::array({imageRows}), "sets.xlsx"), want);

    // What the export itself is given wins over the store.
    json mine = json::array({json{{"rowIndex", 2}, {"newName", "page title"}}});
    EXPECT_EQ(exported("ExportTitleExcel", json::array({mine}), "mine.xlsx"),
              (Rows{{"101", "page title", "http://new/a0", "http://new/a1"}}));
    // The revert puts the original images back but keeps the adopted title.
    json revert = json::array({json{{"rowIndex", 2}, {"imageCols", {2, 3}}, {"origImages", {"http://img/c101", "http://img/i101"}}}});
    EXPECT_EQ(exported("ExportRevertExcel", json::array({revert}), "revert.xlsx"),
              (Rows{{"101", "A title", "http://img/c101", "http://img/i101"}}));
}
