// The keyword-site operations and the API capture in Debian's Chromium,
// against the keyword-site and seller-centre simulators. Needs a display
// (scripts/test runs ctest under xvfb-run); skipped with a message otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "../support/browser_testutil.h"
#include "app/app.h"
#include "common/strings.h"
#include "fake_seller.h"
#include "fake_zhixia.h"
#include "keywords/keyword_capture.h"
#include "sockets.h"
#include "keywords/zhixia.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

TEST(KeywordSite, AddressesAndErrorsWithoutABrowser) {
    test::TempHome home;
    std::string o = "http://www.zhixia.localhost:1";
    EXPECT_EQ(zhixiaWorkbenchURL(o), o + "/workbench");
    EXPECT_EQ(zhixiaHotWordsURL(o, "  保温杯 316 "), o + "/workbench/search/search?type=5&name=%E4%BF%9D%E6%B8%A9%E6%9D%AF+316");
    EXPECT_EQ(zhixiaHotWordsURL(o, " \t"), o + "/workbench/search/search?type=5");
    EXPECT_EQ(zhixiaHotWordsURL(o, "a&b=c"), o + "/workbench/search/search?type=5&name=a%26b%3Dc");

    App app("default");
    auto dump = DumpKeywordCapture(app.browser);
    EXPECT_EQ(dump.ok() ? "" : dump.errorText(), "浏览器未就绪，请先点「开始抓取关键词接口」");
    auto dom = DumpZhixiaDOM(app.browser);
    EXPECT_EQ(dom.ok() ? "" : dom.errorText(), "浏览器未就绪，请先点「打开知虾登录」");
    auto words = FetchZhixiaKeywords(app.browser, "x");
    EXPECT_EQ(words.ok() ? "" : words.errorText(), "浏览器未就绪，请先点「打开知虾登录」");
    EXPECT_FALSE(fs::exists(captureFilePath()));
}

class KeywordBrowserTest : public test::SellerBrowserTest {
protected:
    void beforeApp() override {
        zhixia = std::make_unique<fakes::FakeZhixia>();
        ::setenv("NIMBRA_ZHIXIA_ORIGIN", (zhixia->origin() + "/").c_str(), 1);
        zhixiaTimings() = ZhixiaTimings{200ms, 250ms, 12};
    }
    void TearDown() override {
        SellerBrowserTest::TearDown();
        ::unsetenv("NIMBRA_ZHIXIA_ORIGIN");
        zhixiaTimings() = ZhixiaTimings{};
    }

    json eval(BrowserSession& s, const std::string& js) {
        auto v = evaluateAsync(s, js, 20s);
        EXPECT_TRUE(v.ok()) << js << ": " << v.errorText();
        return v.ok() ? *v : json();
    }
    // Polls a page expression until it is true.
    bool waitFor(BrowserSession& s, const std::string& cond, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto v = evaluateAsync(s, "!!(" + cond + ")", 5s);
            if (v.ok() && *v == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    json dump() {
        auto d = DumpKeywordCapture(app->browser);
        EXPECT_TRUE(d.ok()) << d.errorText();
        if (!d.ok()) return json();
        EXPECT_EQ(readFile(captureFilePath()).valueOr("<none>"), *d);
        return json::parse(*d, nullptr, false);
    }

    std::unique_ptr<fakes::FakeZhixia> zhixia;
};

// The seller's road: the login window, the workbench whose calls are
// captured, its summary, and the hot-word table.
TEST_F(KeywordBrowserTest, LoginWorkbenchAndHotWords) {
    ASSERT_TRUE(OpenZhixiaLogin(app->browser).ok());
    auto s = liveBrowserSession(app->browser);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(eval(*s, "location.pathname"), "/login");  // not logged in yet: the site's login page

    eval(*s, "document.getElementById('f').submit(), 1");
    ASSERT_TRUE(waitFor(*s, "location.pathname === '/workbench' && document.readyState === 'complete'"));
    ASSERT_TRUE(waitFor(*s, "window.__tqCap && window.__tqCap.length >= 2"));
    EXPECT_EQ(zhixia->logins(), 1);

    auto list = dump();
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u) << list.dump();
    std::map<std::string, json> byKind;
    for (auto& r : list) byKind[r["t"].get<std::string>()] = r;
    auto& f = byKind["fetch"];
    EXPECT_EQ(f["url"], "/api/v1/user/info");
    EXPECT_EQ(f["method"], "GET");
    EXPECT_EQ(f["body"], "\"\"");  // a missing body is the JSON empty string
    EXPECT_NE(f["resp"].get<std::string>().find("演示卖家"), std::string::npos);
    auto& x = byKind["xhr"];
    EXPECT_EQ(x["url"], "/api/v1/workbench/overview");
    EXPECT_EQ(x["method"], "POST");
    EXPECT_EQ(x["body"], "{\"range\":\"7d\"}");
    EXPECT_NE(x["resp"].get<std::string>().find("\"hot\":128"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(captureFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto domText = DumpZhixiaDOM(app->browser);
    ASSERT_TRUE(domText.ok()) << domText.errorText();
    auto dom = json::parse(*domText);
    EXPECT_EQ(dom["url"], zhixia->origin() + "/workbench");
    ASSERT_EQ(dom["inputs"].size(), 2u);
    EXPECT_EQ(dom["inputs"][0]["type"], "text");
    EXPECT_EQ(dom["inputs"][0]["cls"], "el-input__inner");
    EXPECT_EQ(utf8Count(dom["inputs"][0]["placeholder"].get<std::string>()), 50u);
    EXPECT_EQ(dom["inputs"][1]["type"], "checkbox");
    // The 30-character button and the blank one are left out.
    EXPECT_EQ(dom["buttons"], json::parse(R"([{"text":"搜索","cls":"el-button el-button--primary"},{"text":"导出","cls":"el-button"}])"));
    ASSERT_EQ(dom["tables"].size(), 1u);
    EXPECT_NE(dom["tables"][0].get<std::string>().find("今日热搜"), std::string::npos);
    EXPECT_NE(dom["text"].get<std::string>().find("工作台"), std::string::npos);

    // The table shows its rows some time after the load; the fixed column's
    // copy, the row without a word and the missing cells are handled.
    auto words = FetchZhixiaKeywords(app->browser, " 保温杯 316 ");
    ASSERT_TRUE(words.ok()) << words.errorText();
    EXPECT_EQ(zhixia->hotWordQueries().back(), "type=5&name=%E4%BF%9D%E6%B8%A9%E6%9D%AF+316");
    auto rows = json::parse(*words);
    json want = json::parse(R"([
      {"word":"收纳盒","cat":"居家生活","itemCount":"12,345","searchIdx":"1.2万","avgSearch":"日均 400"},
      {"word":"保温杯 316","cat":"厨房用品","itemCount":"3,210","searchIdx":"8,765","avgSearch":"日均 292"},
      {"word":"熱銷 手機殼","cat":"手机配件","itemCount":"45,678","searchIdx":"23,456","avgSearch":"日均 781"},
      {"word":"短行词","cat":"类目甲","itemCount":"99","searchIdx":"","avgSearch":""},
      {"word":"宠物 牵引绳","cat":"宠物用品","itemCount":"876","searchIdx":"612","avgSearch":"日均 20"}])");
    EXPECT_EQ(rows, want);

    // A page that never shows rows gives "[]" once the reads are used up.
    zhixia->setTableDelay(60s);
    zhixiaTimings().polls = 3;
    auto none = FetchZhixiaKeywords(app->browser, "");
    ASSERT_TRUE(none.ok()) << none.errorText();
    EXPECT_EQ(*none, "[]");
    EXPECT_EQ(zhixia->hotWordQueries().back(), "type=5");
}

// The capture started from the seller centre follows the tab across pages
// and origins; bodies and answers are cut; the mirror is written once per
// burst; a second installation records nothing twice.
TEST_F(KeywordBrowserTest, CaptureFollowsTheTab) {
    auto c = app->settings.LoadConfig();
    c.ShopeeCookie = seller->issueToken();
    ASSERT_TRUE(app->settings.replace(c).ok());
    ASSERT_TRUE(StartKeywordCapture(app->browser).ok());
    auto s = liveBrowserSession(app->browser);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(eval(*s, "location.href"), seller->origin() + "/");

    // An object body is stored as its JSON text; the page gets its answer as usual.
    auto status = eval(*s, "fetch('/api/v1/nothing', {method: 'post', body: {a: 1}}).then(function (r) { return r.status; })");
    EXPECT_EQ(status, 404);
    ASSERT_TRUE(waitFor(*s, "sessionStorage.getItem('__tqCap') && JSON.parse(sessionStorage.getItem('__tqCap')).length === 1"));
    ASSERT_TRUE(s->tab->navigate(seller->origin() + "/login", 20s).ok());
    auto kept = eval(*s, "JSON.stringify(window.__tqCap)");
    auto keptList = json::parse(kept.get<std::string>());
    ASSERT_EQ(keptList.size(), 1u);  // survived the navigation within the origin
    EXPECT_EQ(keptList[0]["method"], "POST");
    EXPECT_EQ(keptList[0]["body"], "{\"a\":1}");

    // Another origin: its own (empty) list.
    ASSERT_TRUE(s->tab->navigate(zhixia->origin() + "/lab", 20s).ok());
    auto empty = dump();
    EXPECT_EQ(empty, json::array());
    EXPECT_EQ(readFile(captureFilePath()).valueOr(""), "[]");

    // Which requests count, and the cuts. The page itself still reads whole answers.
    auto pageLen = eval(*s, R"((async function () {
        var big = await (await fetch('/api/v1/big?n=50000')).text();
        var bin = await (await fetch('/api/v1/binary?n=3000000')).arrayBuffer();
        await fetch('/API/V2/UPPER');
        await fetch('/static/app-config.json');
        await fetch(new URL('/api/v1/user/info?pad=' + 'p'.repeat(5000), location.href));
        await new Promise(function (done) {
          var x = new XMLHttpRequest();
          x.open('POST', '/api/v1/echo');
          x.onload = done;
          x.send(new Uint8Array(5000000));
        });
        return big.length + bin.byteLength;
      })())");
    EXPECT_EQ(pageLen, 50000 + 3000000);
    ASSERT_TRUE(waitFor(*s, "window.__tqCap.length >= 5"));
    auto list = dump();
    ASSERT_EQ(list.size(), 5u) << list.dump().substr(0, 2000);
    auto find = [&](const std::string& part) {
        for (auto& r : list)
            if (r["url"].get<std::string>().find(part) != std::string::npos) return r;
        ADD_FAILURE() << "no record for " << part;
        return json::object({{"url", ""}, {"resp", ""}, {"body", ""}, {"t", ""}});
    };
    auto big = find("/api/v1/big?n=50000");
    EXPECT_EQ(utf8Count(big["resp"].get<std::string>()), 6000u);
    EXPECT_EQ(big["resp"].get<std::string>().substr(0, 6), "ab热a");
    EXPECT_EQ(utf8Count(find("/api/v1/binary?n=3000000")["resp"].get<std::string>()), 6000u);
    EXPECT_EQ(find("/API/V2/UPPER")["resp"], "{\"upper\":true}");
    auto padded = find("?pad=ppp");
    EXPECT_EQ(padded["url"].get<std::string>().rfind(zhixia->origin() + "/api/v1/user/info?pad=", 0), 0u);
    EXPECT_EQ(padded["url"].get<std::string>().size(), 4000u);
    EXPECT_EQ(padded["t"], "fetch");
    auto echo = find("/api/v1/echo");
    EXPECT_EQ(echo["t"], "xhr");
    EXPECT_EQ(echo["body"].get<std::string>().size(), 2000u);
    EXPECT_EQ(echo["body"].get<std::string>().substr(0, 16), "{\"0\":0,\"1\":0,\"2\"");
    EXPECT_EQ(echo["resp"], "{\"bytes\":5000000}");

    // Two records close together: one write of the mirror.
    std::this_thread::sleep_for(300ms);  // the last burst's write is done
    ASSERT_TRUE(installCaptureHook(*s).ok());  // a second installation changes nothing
    eval(*s, R"((function () {
        window.__writes = 0;
        var set = Storage.prototype.setItem;
        Storage.prototype.setItem = function (k) { if (k === '__tqCap') window.__writes++; return set.apply(this, arguments); };
        return 1;
      })())");
    eval(*s, "Promise.all([fetch('/api/v1/user/info'), fetch('/api/v1/user/info?b')]).then(function () { return 1; })");
    ASSERT_TRUE(waitFor(*s, "window.__tqCap.length === 7"));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(eval(*s, "window.__writes"), 1);
    EXPECT_EQ(eval(*s, "window.__tqCap.length"), 7);
}

// Requests made before the hook are not recorded; after it, they are.
TEST_F(KeywordBrowserTest, OnlyRequestsAfterTheHook) {
    auto s = ensureShopeeBrowser(app->browser);
    ASSERT_TRUE(s.ok()) << s.errorText();
    ASSERT_TRUE((*s)->tab->navigate(zhixia->origin() + "/lab", 20s).ok());
    eval(**s, "fetch('/api/v1/user/info?before').then(function () { return 1; })");
    ASSERT_TRUE(installCaptureHook(**s).ok());
    eval(**s, "fetch('/api/v1/user/info?after').then(function (r) { return r.text(); })");
    ASSERT_TRUE(waitFor(**s, "window.__tqCap.length >= 1"));
    auto list = dump();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["url"], "/api/v1/user/info?after");
}

}  // namespace
}  // namespace nimbra
