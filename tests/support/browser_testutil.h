// The fixture of the tests that drive Debian's Chromium against the
// seller-centre simulator. They need a display (scripts/test runs ctest under
// xvfb-run) and an installed Chrome/Chromium; skipped with a message otherwise.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "browser/browser.h"
#include "fake_seller.h"
#include "sockets.h"
#include "testutil.h"

namespace nimbra::test {

class SellerBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
            GTEST_SKIP() << "no DISPLAY: the browser tests open a real Chromium window (run under xvfb-run)";
        home = std::make_unique<TempHome>();
        ::unsetenv("NIMBRA_BROWSER");
        if (findBrowser().empty()) GTEST_SKIP() << "no Chrome/Chromium installed";
        seller = std::make_unique<fakes::FakeSeller>();
        ::setenv("NIMBRA_SELLER_ORIGIN", seller->origin().c_str(), 1);
        // Proxy detection, if it runs, stays on loopback.
        ::setenv("NIMBRA_CONNECTIVITY_URL",
                 ("http://127.0.0.1:" + std::to_string(fakes::closedPort()) + "/generate_204").c_str(), 1);
        browserTimings() = BrowserTimings{};
        beforeApp();
        app = std::make_unique<App>("default");
    }
    void TearDown() override {
        if (app) teardownBrowser(app->browser);
        ::unsetenv("NIMBRA_SELLER_ORIGIN");
        ::unsetenv("NIMBRA_BROWSER");
        browserTimings() = BrowserTimings{};
    }
    // Further simulators and settings, before the program starts.
    virtual void beforeApp() {}

    std::unique_ptr<TempHome> home;
    std::unique_ptr<fakes::FakeSeller> seller;
    std::unique_ptr<App> app;
};

}  // namespace nimbra::test
