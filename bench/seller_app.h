// The program on a fresh home, its settings holding a login to the fake
// seller centre: what the browser benchmarks start from.
#pragma once

#include <cstdlib>

#include "../tests/support/testutil.h"
#include "app/app.h"
#include "fake_seller.h"

namespace nimbra::bench {

struct SellerApp {
    test::TempHome home;
    fakes::FakeSeller seller;
    // Set before the program is made, which may read it as it starts.
    bool sellerSet = ::setenv("NIMBRA_SELLER_ORIGIN", seller.origin().c_str(), 1) == 0;
    App app{"default"};

    SellerApp() {
        auto cfg = app.settings.LoadConfig();
        cfg.ShopeeCookie = seller.issueToken();
        (void)app.settings.replace(cfg);
    }
};

}  // namespace nimbra::bench
