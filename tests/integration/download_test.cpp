/*
 * Checks what download makes of real HTTP answers, served by a small server in the test process on
 * a loopback port. The fixture starts that server on its own thread before each test and stops it
 * afterwards, so the tests share no server state. One test walks through an error status, empty
 * bodies and a body above the size cap; the other connects to a port where nothing listens.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "common/util.h"
#include "net/download.h"
#include "sockets.h"

using namespace nimbra;

namespace {

// 40 MiB, well above the 30 MiB at which the test expects the body to be cut.
constexpr size_t kBig = 40u << 20;
// i * 7 alone repeats every 256 bytes; the i / 251 term shifts it, so a lost or doubled block
// shows. Byte 0 is 0, while byte 256 is 1.
char patternAt(size_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); }

class DownloadTest : public testing::Test {
protected:
    void SetUp() override {
        // Keeps a proxy set in the environment from taking the loopback requests.
        for (auto v : {"no_proxy", "NO_PROXY"}) ::setenv(v, "127.0.0.1,localhost", 1);
        srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        srv.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            res.set_content("", "image/png");
        });
        srv.Get("/bare", [](const httplib::Request&, httplib::Response& res) {
            res.status = 204;
            res.set_header("X-Any", "1");
        });
        srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kBig, "image/webp; charset=binary",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // Sends at most 64 KiB a call; httplib calls again with
                                         // the next offset until kBig is reached or a write fails.
                                         std::string chunk(std::min<size_t>(length, 1 << 16), '\0');
                                         for (size_t i = 0; i < chunk.size(); i++) chunk[i] = patternAt(offset + i);
                                         return sink.write(chunk.data(), chunk.size());
                                     });
        });
        // Binding comes before the thread starts, so the port is known here and url() can use it.
        port = srv.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void TearDown() override {
        // Has to come before join, because the thread stays in listen_after_bind until the server
        // is stopped.
        srv.stop();
        th.join();
    }
    std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    httplib::Server srv;
    std::thread th;
    int port = 0;
    http::Client client = http::plainClient(std::chrono::seconds(60));
};

}  // namespace

TEST_F(DownloadTest, StatusesEmptyBodiesAndTheCap) {
    auto r = download(url("/missing"), client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "HTTP 404");

    r = download(url("/empty"), client);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->body.size(), 0u);
    EXPECT_EQ(r->contentType, "image/png");

    r = download(url("/bare"), client);  // any 2xx, no Content-Type
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->contentType, "");

    r = download(url("/big"), client);
    ASSERT_TRUE(r.ok()) << r.errorText();
    // 30 MiB (30 * 1048576): a longer body is cut there and still counts as a success, not as an
    // error.
    ASSERT_EQ(r->body.size(), 31457280u);
    // The loop notes the first wrong byte and compares once, instead of one expectation for each
    // of 31 million bytes. The body's size stands for "none wrong".
    size_t firstBad = r->body.size();
    for (size_t i = 0; i < r->body.size(); i++)
        if (r->body[i] != patternAt(i)) {
            firstBad = i;
            break;
        }
    EXPECT_EQ(firstBad, r->body.size()) << "body differs from what was sent";
    EXPECT_EQ(r->contentType, "image/webp; charset=binary");
    // The parameter after the semicolon must not get into the extension.
    EXPECT_EQ(extFromContentType(r->contentType), "webp");
}

TEST_F(DownloadTest, TransportErrorsComeBackUnchanged) {
    // A port the OS just handed out and nobody listens on.
    int dead = fakes::closedPort();
    auto r = download("http://127.0.0.1:" + std::to_string(dead) + "/x", client);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.errorText().empty());
    // rfind with position 0 tests the start of the text alone: a failed connection must not look
    // like a status error such as "HTTP 404".
    EXPECT_EQ(r.errorText().rfind("HTTP ", 0), std::string::npos) << r.errorText();
}
