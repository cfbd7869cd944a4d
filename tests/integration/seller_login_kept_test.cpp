// The seller-centre simulator keeps its login the way the real site does: a
// persistent cookie the browser stores in its profile, and logins that the
// simulator remembers across its own restarts when it has a state folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <thread>

#include "../support/testutil.h"
#include "app/app.h"
#include "browser/browser.h"
#include "platform/files.h"
#include "fake_images.h"
#include "fake_seller.h"
#include "browser/shopee.h"
#include "sockets.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

// The Set-Cookie header of a login on the simulator's login form.
std::string loginCookieHeader(int port) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/login", {{"Host", "seller.shopee.localhost:" + std::to_string(port)}},
                    "user=seller&password=demo", "application/x-www-form-urlencoded");
    return r ? r->get_header_value("Set-Cookie") : "";
}

std::string homeState(int port, const std::string& cookie) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/", {{"Host", "seller.shopee.localhost:" + std::to_string(port)}, {"Cookie", "SPC_CDS=" + cookie}});
    if (!r) return "";
    if (r->body.find("id=\"state\">logged-in") != std::string::npos) return "logged-in";
    if (r->body.find("id=\"state\">logged-out") != std::string::npos) return "logged-out";
    return r->body;
}

TEST(SellerLogin, CookieIsPersistent) {
    fakes::FakeSeller seller;
    auto header = loginCookieHeader(seller.port());
    ASSERT_EQ(header.rfind("SPC_CDS=cds", 0), 0u) << header;
    EXPECT_NE(header.find("; Domain=shopee.localhost;"), std::string::npos) << header;
    EXPECT_NE(header.find("; Max-Age=" + std::to_string(fakes::FakeSeller::kLoginMaxAgeSeconds)), std::string::npos)
        << header;
    EXPECT_NE(header.find("; Expires="), std::string::npos) << header;
    EXPECT_NE(header.find(" GMT"), std::string::npos) << header;
}

// With a state folder, a login and an uploaded image outlive the simulator.
TEST(SellerLogin, StateFolderKeepsLoginsAndImagesAcrossRestarts) {
    test::TempHome home;
    auto dir = home.root() / "seller";
    std::string token, rid;
    int port = 0;
    {
        fakes::FakeSeller seller(dir);
        token = seller.issueToken();
        port = seller.port();
        EXPECT_EQ(homeState(port, token), "logged-in");
        // An upload in the direct shape.
        httplib::Client c("127.0.0.1", port);
        httplib::MultipartFormDataItems items = {
            {"file", fakes::encodeJPEG(fakes::productPicture(32, 32, 7), 85, "kept"), "cover-1.jpg",
             "application/octet-stream"}};
        auto r = c.Post("/api/v3/general/upload_image/?SPC_CDS=" + token + "&SPC_CDS_VER=2&ratio=1",
                        {{"Cookie", "SPC_CDS=" + token}}, items);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        ASSERT_EQ(seller.uploads().size(), 1u);
        rid = seller.uploads()[0].rid;
        ASSERT_FALSE(rid.empty());
    }
    struct stat st;
    ASSERT_EQ(::stat((dir / "sessions.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fakes::FakeSeller again(dir, port);
    EXPECT_EQ(homeState(again.port(), token), "logged-in");
    EXPECT_EQ(homeState(again.port(), "cds-unknown"), "logged-out");
    httplib::Client c("127.0.0.1", again.port());
    auto f = c.Get("/file/" + rid);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 200);
    EXPECT_EQ(static_cast<unsigned char>(f->body[0]), 0xFF);
    EXPECT_EQ(c.Get("/file/..%2Fsessions")->status, 404);

    // Without a state folder nothing is kept.
    fakes::FakeSeller fresh;
    EXPECT_EQ(homeState(fresh.port(), token), "logged-out");
}

// The real road: the seller logs in in the managed browser, closes it, and
// the next browser the program starts on the same profile is still logged in.
TEST(SellerLogin, SurvivesABrowserRestart) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "no DISPLAY: this test opens a real Chromium window (run under xvfb-run)";
    test::TempHome home;
    ::unsetenv("NIMBRA_BROWSER");
    if (findBrowser().empty()) GTEST_SKIP() << "no Chrome/Chromium installed";
    fakes::FakeSeller seller;
    ::setenv("NIMBRA_SELLER_ORIGIN", seller.origin().c_str(), 1);
    // Proxy detection, if it runs, stays on loopback.
    ::setenv("NIMBRA_CONNECTIVITY_URL",
             ("http://127.0.0.1:" + std::to_string(fakes::closedPort()) + "/generate_204").c_str(), 1);
    struct Unset {
        ~Unset() {
            ::unsetenv("NIMBRA_SELLER_ORIGIN");
            ::unsetenv("NIMBRA_CONNECTIVITY_URL");
        }
    } unset;
    App app("default");

    auto stateOf = [](BrowserSession& s) {
        auto v = evaluateAsync(s, "(document.getElementById('state') || {}).textContent || ''", 5s);
        return v.ok() && v->is_string() ? v->get<std::string>() : std::string();
    };
    auto first = ensureShopeeBrowser(app.browser);
    ASSERT_TRUE(first.ok()) << first.errorText();
    ASSERT_TRUE((*first)->tab->navigate(seller.origin() + "/login", 20s).ok());
    (void)(*first)->tab->evaluate("document.getElementById('f').submit()", 5s);
    for (int i = 0; i < 100 && stateOf(**first) != "logged-in"; i++) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(stateOf(**first), "logged-in");
    ASSERT_EQ(seller.counts().logins, 1);

    // The seller closes the window; the browser shuts down as it does then.
    auto tab = (*first)->tab;
    (void)tab->connection()->call("Target.closeTarget", {{"targetId", tab->targetId()}}, "", 5s);
    for (int i = 0; i < 100 && !(*first)->ended(); i++) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE((*first)->ended());
    for (int i = 0; i < 100 && !profileBrowserPids(browserProfileDir(app.browser)).empty(); i++)
        std::this_thread::sleep_for(100ms);

    auto next = ensureShopeeBrowser(app.browser);
    ASSERT_TRUE(next.ok()) << next.errorText();
    ASSERT_NE(*next, *first);
    ASSERT_TRUE((*next)->tab->navigate(seller.origin() + "/", 20s).ok());
    EXPECT_EQ(stateOf(**next), "logged-in");
    EXPECT_EQ(seller.counts().logins, 1);
    teardownBrowser(app.browser);
}

}  // namespace
}  // namespace nimbra
