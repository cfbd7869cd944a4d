// The wait for a manual seller-centre login: the page can see it and stop
// it. Real Chromium against the seller-centre simulator; needs a display.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../support/browser_testutil.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

class BrowserLoginWaitTest : public test::SellerBrowserTest {
protected:
    // Polls the wait's state until it shows `waiting`, at most `limit`.
    ShopeeLoginWait awaitState(bool waiting, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        auto w = ShopeeLoginWaitState(app->browser);
        while (w.waiting != waiting && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            w = ShopeeLoginWaitState(app->browser);
        }
        return w;
    }
};

TEST_F(BrowserLoginWaitTest, StoppedWaitEndsAtOnceWithItsOwnError) {
    EXPECT_FALSE(ShopeeLoginWaitState(app->browser).waiting);
    EXPECT_FALSE(CancelShopeeLoginWait(app->browser)) << "nothing to stop yet";

    // The profile is logged out: the preparation waits for a manual login
    // (five minutes by default).
    auto done = std::async(std::launch::async, [this] { return PrepareShopeeUpload(app->browser); });
    auto w = awaitState(true, 60s);
    ASSERT_TRUE(w.waiting) << "the wait for the login is not visible";
    EXPECT_GE(w.seconds, 0);
    EXPECT_GT(w.left, 200);
    EXPECT_LE(w.left, 300);
    ASSERT_EQ(done.wait_for(0s), std::future_status::timeout);

    EXPECT_TRUE(CancelShopeeLoginWait(app->browser));
    ASSERT_EQ(done.wait_for(15s), std::future_status::ready) << "the stopped wait went on";
    auto st = done.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.errorText(), kLoginWaitStopped);
    EXPECT_FALSE(ShopeeLoginWaitState(app->browser).waiting);
    EXPECT_FALSE(CancelShopeeLoginWait(app->browser));

    // A stop belongs to that wait: the next preparation waits again.
    browserTimings().manualLoginWait = 3s;
    browserTimings().loginPoll = 500ms;
    auto again = PrepareShopeeUpload(app->browser);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.errorText(), "未检测到虾皮登录状态，请在打开的 Chrome 窗口里登录卖家中心后重试");
}

}  // namespace
}  // namespace nimbra
