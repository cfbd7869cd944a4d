// The image workbook round trip as the page drives it: import through the
// serve host with the dialog answered by NIMBRA_DIALOG_COMMAND, then the two
// exports the page uses, read back by openpyxl.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "../support/testutil.h"
#include "../support/xlsx_testutil.h"
#include "app/app.h"
#include "app/operations.h"
#include "bridge/serve_host.h"

using namespace nimbra;
using namespace nimbra::test;

// Writes a small workbook, imports it over HTTP and checks two exports made from the imported
// records. The calls share state: an export sends back row indexes and image columns that the
// import returned, so the import must come first. The file dialogs are scripted, so the answer for
// a dialog has to be set before the call that opens it.
TEST(XlsxServe, ImportAndExportThroughTheBridge) {
    if (auto why = writerMissing("openpyxl"); !why.empty()) GTEST_SKIP() << why;
    if (auto why = readerMissing(); !why.empty()) GTEST_SKIP() << why;
    // Set before the App exists, so that the program starts with its per-user folders in the
    // temporary home.
    TempHome home;
    TmpDir tmp;
    DialogScript dialog(tmp / "dialog");

    // Three heading rows come first, so the products take zero-based rows 3 to 7.
    json rows = json::array({json::array({"说明：请勿修改表头"}),
                             json::array({"et_title_product_id", "et_title_product_name", "ps_item_cover_image", "ps_item_image.1"}),
                             json::array({"商品ID", "商品名称"})});
    for (int i = 0; i < 5; i++) {
        std::string id = std::to_string(880000000001 + i);
        rows.push_back(json::array({json{{"num", 880000000001 + i}}, "Item " + id, "https://cf.shopee.tw/file/c" + id,
                                    "https://cf.shopee.tw/file/i" + id}));
    }
    auto src = tmp / "店铺商品.xlsx";
    // An empty string means the workbook was written; otherwise the comparison prints the reason.
    ASSERT_EQ(makeXlsx({{"writer", "openpyxl"}, {"sheets", json::array({json{{"name", "Sheet"}, {"rows", rows}}})}}, src), "");

    App app("default");
    bridge::Registry reg;
    bindOperations(reg, app);
    bridge::ServeHost host(reg, "tok");
    // Port 0 lets the system pick a free port; the client below needs the number that comes back.
    auto port = host.bind(0);
    ASSERT_TRUE(port.ok()) << port.errorText();
    std::thread th([&] { host.run(); });
    httplib::Client cli("127.0.0.1", *port);
    cli.set_read_timeout(60, 0);
    // EXPECT rather than ASSERT, because a lambda that returns a value cannot use ASSERT. With no
    // response it returns null JSON, so the caller's own check on "result" fails too.
    auto call = [&](const std::string& op, const json& args) {
        auto r = cli.Post(("/call/" + op).c_str(), httplib::Headers{{"X-Bridge-Token", "tok"}}, args.dump(), "application/json");
        EXPECT_TRUE(r);
        EXPECT_EQ(r ? r->status : 0, 200);
        return r ? json::parse(r->body) : json();
    };

    dialog.answer("open", pathToUtf8(src));
    json got = call("OpenImageExcel", json::array());
    ASSERT_TRUE(got.contains("result")) << got.dump();
    json products = got["result"];
    ASSERT_EQ(products.size(), 5u);
    EXPECT_EQ(products[0]["id"], "880000000001");  // a number cell, shown as plain digits
    // The cover and the one further image column.
    EXPECT_EQ(products[0]["images"].size(), 2u);
    EXPECT_EQ(products[0]["rowIndex"], 3);

    // Cover export: the reduced records the page sends.
    dialog.answer("save", pathToUtf8(tmp / "cover.xlsx"));
    // products[1] sits in row 4 of the source, the second product.
    json cover = json::array({json{{"rowIndex", products[1]["rowIndex"]}, {"coverUrl", "https://cf.shopee.tw/file/NEW"}, {"replaced", true}, {"newName", ""}}});
    // The outer array is the argument list; its single argument is the array of records.
    got = call("ExportImageExcel", json::array({cover}));
    EXPECT_EQ(got["result"], pathToUtf8(tmp / "cover.xlsx")) << got.dump();
    json back = readWithOpenpyxl(tmp / "cover.xlsx");
    ASSERT_TRUE(back.is_object());
    auto& sheet = back["sheets"][0];
    EXPECT_EQ(sheet["name"], "Sheet");
    // Three heading rows plus the one exported record: the products not sent are left out.
    ASSERT_EQ(sheet["rows"].size(), 4u);
    EXPECT_EQ(sheet["rows"][3][0]["v"], "880000000002");
    EXPECT_EQ(sheet["rows"][3][2]["v"], "https://cf.shopee.tw/file/NEW");

    // Image-set export.
    dialog.answer("save", pathToUtf8(tmp / "set.xlsx"));
    // imageCols goes back as imported; the new links fill those columns in order, A in column 2
    // and B in column 3.
    json set = json::array({json{{"rowIndex", products[4]["rowIndex"]}, {"imageCols", products[4]["imageCols"]},
                                 {"newImages", json::array({"https://cf.shopee.tw/file/A", "https://cf.shopee.tw/file/B"})}}});
    got = call("ExportImageSetExcel", json::array({set}));
    EXPECT_EQ(got["result"], pathToUtf8(tmp / "set.xlsx")) << got.dump();
    back = readWithOpenpyxl(tmp / "set.xlsx");
    ASSERT_TRUE(back.is_object());
    auto& srows = back["sheets"][0]["rows"];
    ASSERT_EQ(srows.size(), 4u);
    EXPECT_EQ(srows[3][2]["v"], "https://cf.shopee.tw/file/A");
    EXPECT_EQ(srows[3][3]["v"], "https://cf.shopee.tw/file/B");
    EXPECT_EQ(srows[0][0]["v"], "说明：请勿修改表头");

    // The save dialog offered the source's name.
    EXPECT_NE(dialog.calls().back().find("|店铺商品_主图已替换.xlsx|"), std::string::npos);

    // Stopped before the join, which waits for run() to return; the thread uses host by reference.
    host.stop();
    th.join();
}
