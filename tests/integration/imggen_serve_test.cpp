// GenerateImage as the page calls it: through the serve host, after Login
// against the fake cloud service, with the relay configuration it hands out.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "../support/testutil.h"
#include "app/app.h"
#include "app/operations.h"
#include "bridge/serve_host.h"
#include "common/strings.h"
#include "fake_cloud.h"
#include "fake_imagehost.h"
#include "fake_relay.h"

using namespace nimbra;
using namespace nimbra::fakes;

// Runs one image generation along the path a page takes: an HTTP call with the bridge token goes
// through the serve host to the bound operation, which uses the relay list obtained from the cloud
// service. The same call is made before and after Login, so the first must be refused without
// reaching the relay. The server runs on its own thread and has to be stopped before that thread
// is joined.
TEST(ImgGenServe, LoggedInPageGetsTheRelaysImage) {
    test::TempHome home;
    FakeImageHost host;
    FakeRelay relay(&host);
    FakeCloud cloud;
    ASSERT_TRUE(cloud.start());
    cloud.addAccount("shop1", "pw", 100);
    // The first relay has no key and must be passed over; the second has a trailing slash that
    // must not spoil the request path.
    cloud.setRelays({{"empty", relay.baseURL(), ""}, {"main", relay.baseURL() + "/", "sk-served"}});
    cloud.setImageOptions("gpt-image-2", "1024x1024", "", "");
    ::setenv("NIMBRA_CLOUD_URL", cloud.url().c_str(), 1);

    App app("");
    bridge::Registry reg;
    bindOperations(reg, app);
    bridge::ServeHost serve(reg, "tok");
    // Binding to port 0 returns the port chosen, so the client knows it before the serving thread
    // starts.
    auto port = serve.bind(0);
    ASSERT_TRUE(port.ok());
    std::thread th([&] { serve.run(); });
    httplib::Client cli("127.0.0.1", *port);
    cli.set_read_timeout(60, 0);
    auto call = [&](const std::string& op, const json& args) {
        auto r = cli.Post(("/call/" + op).c_str(), {{"X-Bridge-Token", "tok"}}, args.dump(), "application/json");
        // A call that got no response gives a JSON null, in which contains finds nothing.
        return r ? json::parse(r->body) : json();
    };

    std::string ref = host.url("/gen/shirt.jpg");
    auto before = call("GenerateImage", json::array({json::array({ref}), "p"}));
    EXPECT_EQ(before["error"], json::parse(R"({"message":"请先登录","kind":"login"})"));
    EXPECT_EQ(relay.requestCount(), 0u);

    ASSERT_FALSE(call("Login", json::array({"shop1", "pw"})).contains("error"));
    auto r = call("GenerateImage", json::array({json::array({ref}), "把背景换成白色"}));
    ASSERT_TRUE(r.contains("result")) << r.dump();
    std::string url = r["result"];
    ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
    std::string bytes;
    // 22 is the length of "data:image/png;base64,". In the decoded bytes a PNG signature has the
    // letters "PNG" after its first byte.
    ASSERT_TRUE(base64Decode(url.substr(22), bytes));
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    auto q = relay.requests().at(0);
    EXPECT_EQ(q.authorization, "Bearer sk-served");
    EXPECT_EQ(q.field("prompt"), "把背景换成白色");
    EXPECT_EQ(q.files().at(0)->filename, "ref1.jpg");
    // Generation alone never touches the points.
    EXPECT_EQ(cloud.points("shop1"), 100);

    serve.stop();
    th.join();
}
