// A request whose answer has begun is never sent again on another route: a
// connection cut part-way through the body is the answer's failure. Before
// any answer, the routes still fall back.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>

#include "breaking_server.h"
#include "forward_proxy.h"
#include "net/http_client.h"

using namespace nimbra;
using namespace std::chrono_literals;
using fakes::BreakingServer;
using fakes::ForwardProxy;

namespace {

#ifdef _WIN32
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#else
bool underWine() { return false; }
#endif

enum class Kind { Gen, Download };

struct Case {
    const char* what;
    Kind client;
    BreakingServer::Break how;
    size_t wantRequests;  // seen by the server, over every route
    size_t wantProxied;   // of which through the proxy
    const char* wantText; // in the error
};

http::Request imageEdit(const std::string& url) {
    http::Request rq;
    rq.method = "POST";
    rq.url = url;
    rq.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}};
    rq.setBody(R"({"model":"m","prompt":"p","image":["data:image/png;base64,AAAA"]})");
    return rq;
}

}  // namespace

TEST(AnswerBreaks, BegunAnswersAreNeverSentAgain) {
    using B = BreakingServer::Break;
    const Case cases[] = {
        // The paid generation: direct, then the proxy only on a network failure.
        {"gen: reset in the body", Kind::Gen, B::ResetInBody, 1, 0, "the answer (HTTP 200) broke off: connection reset"},
        {"gen: closed in the body", Kind::Gen, B::CloseInBody, 1, 0, "the answer (HTTP 200) broke off"},
        {"gen: reset before any answer", Kind::Gen, B::ResetBeforeAnswer, 2, 1, "Post \""},
        // Downloads: the proxy first, then direct on any failure.
        {"download: reset in the body", Kind::Download, B::ResetInBody, 1, 1, "the answer (HTTP 200) broke off"},
        {"download: closed in the body", Kind::Download, B::CloseInBody, 1, 1, "the answer (HTTP 200) broke off"},
        {"download: reset before any answer", Kind::Download, B::ResetBeforeAnswer, 2, 1, "Get \""},
    };
    std::string skipped;
    for (const auto& k : cases) {
        if (underWine() && k.client == Kind::Gen && k.how != B::CloseInBody) {
            skipped += std::string(skipped.empty() ? "" : ", ") + k.what;
            continue;
        }
        SCOPED_TRACE(k.what);
        BreakingServer server(k.how);
        ForwardProxy proxy;
        Result<http::Response> r = Error("not sent");
        int begins = 0;
        if (k.client == Kind::Gen) {
            r = http::newGenClient(proxy.url(), 20s).send(imageEdit(server.url("/v1/images/edits")), 1u << 20);
        } else {
            http::BodyStream sink;
            sink.begin = [&](int, long long) { return ++begins, true; };
            sink.write = [](std::string_view) { return okStatus(); };
            http::Request rq;
            rq.url = server.url("/pkg.bin");
            r = http::newProxyDownloadClient(proxy.url(), 20s).stream(rq, sink);
            EXPECT_LE(begins, 1);  // the receiver never starts over
        }
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.errorText().find(k.wantText), std::string::npos) << r.errorText();
        EXPECT_EQ(server.requests().size(), k.wantRequests);
        EXPECT_EQ(proxy.count(), k.wantProxied);
        for (const auto& line : server.requests())
            EXPECT_EQ(line, k.client == Kind::Gen ? "POST /v1/images/edits" : "GET /pkg.bin");
    }
    // A hard close (zero linger) reaches curl under Wine as an orderly end of
    // the stream, not the reset Windows sends.
    if (!skipped.empty()) GTEST_SKIP() << "under Wine, resets seen as an orderly close: " << skipped;
}
