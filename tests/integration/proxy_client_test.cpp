// The client kinds against real loopback servers: routes, fallbacks,
// deadlines, redirects, capped reads and error texts.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <cstdlib>

#include "app/app.h"
#include "forward_proxy.h"
#include "local_server.h"
#include "net/http_client.h"
#include "sockets.h"
#include "../support/testutil.h"

using namespace nimbra;
using namespace std::chrono_literals;
using fakes::ForwardProxy;
using fakes::GarbageServer;
using fakes::LocalHttpServer;

namespace {

std::string loop(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// An App whose only setting of interest is the proxy.
struct ProxyApp {
    test::TempHome home;
    App app{"default"};
    explicit ProxyApp(const std::string& proxy) {
        auto c = app.settings.snapshot();
        c.Proxy = proxy;
        EXPECT_TRUE(app.settings.replace(c).ok());
    }
};

// Echo server: POST /echo answers with the body it got; other paths by name.
struct Echo {
    LocalHttpServer srv;
    std::atomic<int> hits{0};
    Echo() {
        auto& s = srv.server();
        s.Post("/echo", [this](const httplib::Request& rq, httplib::Response& rs) {
            ++hits;
            rs.set_content(rq.body, "application/octet-stream");
        });
        s.Get("/ok", [this](const httplib::Request&, httplib::Response& rs) {
            ++hits;
            rs.set_content("ok", "text/plain");
        });
        s.Get("/bad", [this](const httplib::Request&, httplib::Response& rs) {
            ++hits;
            rs.status = 502;
            rs.set_content("bad gateway", "text/plain");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& rs) {
            rs.set_content(std::string(100000, 'x'), "text/plain");
        });
        srv.start();
    }
};

class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace

// The system's error numbers as curl reports them: Winsock's on Windows.
#ifdef _WIN32
constexpr long kRefused = WSAECONNREFUSED, kBrokenPipe = WSAESHUTDOWN, kReset = WSAECONNRESET;
#else
constexpr long kRefused = ECONNREFUSED, kBrokenPipe = EPIPE, kReset = ECONNRESET;
#endif

TEST(CurlErrorClass, NetworkLevelFailuresOnly) {
    struct Case {
        CURLcode code;
        long osErrno;
        http::FailureClass want;
    } cases[] = {
        {CURLE_COULDNT_CONNECT, kRefused, http::FailureClass::Network},
        {CURLE_COULDNT_RESOLVE_HOST, 0, http::FailureClass::Network},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, http::FailureClass::Network},
        {CURLE_OPERATION_TIMEDOUT, 0, http::FailureClass::Network},
        {CURLE_SEND_ERROR, kBrokenPipe, http::FailureClass::Network},
        {CURLE_RECV_ERROR, kReset, http::FailureClass::Network},
        {CURLE_SSL_CONNECT_ERROR, kReset, http::FailureClass::Network},  // handshake cut by a reset
        {CURLE_SSL_CONNECT_ERROR, 0, http::FailureClass::Other},
        {CURLE_PEER_FAILED_VERIFICATION, 0, http::FailureClass::Other},
        {CURLE_SSL_CACERT_BADFILE, 0, http::FailureClass::Other},
        {CURLE_WEIRD_SERVER_REPLY, 0, http::FailureClass::Other},
        {CURLE_GOT_NOTHING, 0, http::FailureClass::Other},
        {CURLE_PARTIAL_FILE, 0, http::FailureClass::Other},
        {CURLE_URL_MALFORMAT, 0, http::FailureClass::Other},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, http::FailureClass::Other},
        {CURLE_TOO_MANY_REDIRECTS, 0, http::FailureClass::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::classifyCurlError(c.code, c.osErrno), c.want) << curl_easy_strerror(c.code);
}

TEST(GenClient, RefusedDirectResendsFullBodyThroughProxy) {
    Echo echo;
    ForwardProxy proxy;
    int closed = fakes::closedPort();
    proxy.mapPort(closed, echo.srv.port());
    ProxyApp a(proxy.url());
    auto c = a.app.proxies.genClient(10s);

    // Two shared pieces: the body is assembled from both, on each route.
    http::Request rq;
    rq.method = "POST";
    rq.url = loop(closed, "/echo");
    std::string first(300000, 'a'), second(200001, 'b');
    rq.body = {std::make_shared<const std::string>(first), std::make_shared<const std::string>(second)};
    rq.headers = {{"Content-Type", "application/octet-stream"}};
    auto r = c.send(rq, 10u << 20);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, first + second);
    ASSERT_EQ(proxy.count(), 1u);
    EXPECT_EQ(proxy.entries()[0].method, "POST");
    EXPECT_EQ(proxy.entries()[0].bytesUp, first.size() + second.size());

    // A one-piece body is sent from the caller's buffer, again complete.
    auto one = c.post(loop(closed, "/echo"), "text/plain", second, 10u << 20);
    ASSERT_TRUE(one.ok()) << one.errorText();
    EXPECT_EQ(one->body, second);
    ASSERT_EQ(proxy.count(), 2u);
    EXPECT_EQ(proxy.entries()[1].bytesUp, second.size());
}

TEST(GenClient, StatusAndCertificateFailuresNeverTryProxy) {
    Echo echo;
    ForwardProxy proxy;
    ProxyApp a(proxy.url());
    auto c = a.app.proxies.genClient(10s);

    auto r = c.get(echo.srv.url("/bad"), 1024);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "bad gateway");
#ifdef _WIN32
    EXPECT_EQ(proxy.count(), 0u);
    GTEST_SKIP() << "the certificate half: Wine's Schannel accepts untrusted certificates";
#endif

    auto tls = LocalHttpServer::tls();
    tls->server().Get("/ok", [](const httplib::Request&, httplib::Response& rs) { rs.set_content("x", "text/plain"); });
    tls->start();
    auto t = c.get(tls->url("/ok"), 1024);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.errorText().find("certificate"), std::string::npos) << t.errorText();
    EXPECT_EQ(t.errorText().find("proxy"), std::string::npos) << t.errorText();

    EXPECT_EQ(proxy.count(), 0u);
}

TEST(GenClient, ConnectTimeoutLeavesProxyOnlyTheRemainingTime) {
    fakes::BlackholePort hole;   // direct connect never completes: 8 s connect time-out
    fakes::SilentServer silent;  // the "proxy" accepts and never answers
    ProxyApp a("127.0.0.1:" + std::to_string(silent.port()));
    auto c = a.app.proxies.genClient(9500ms);
    auto start = std::chrono::steady_clock::now();
    auto r = c.get(hole.url("/x"), 1024);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_GE(silent.accepted(), 1);  // the proxy route was tried
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 11s);  // ... but only within the one deadline
    EXPECT_NE(r.errorText().find("timeout"), std::string::npos) << r.errorText();
}

TEST(GenClient, UnparseableProxyMeansOneDirectAttempt) {
    ProxyApp a("http://[::1");
    auto c = a.app.proxies.genClient(5s);
    std::string url = loop(fakes::closedPort(), "/v1/images/edits");
    auto r = c.post(url, "application/json", "{}", 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.errorText().find("Post \"" + url + "\""), std::string::npos) << r.errorText();
    EXPECT_NE(r.errorText().find("refused"), std::string::npos) << r.errorText();
    EXPECT_EQ(r.errorText().find("proxy"), std::string::npos) << r.errorText();
}

TEST(GenClient, EachRedirectHopGoesThroughTheRouteLogic) {
    Echo echo;
    ForwardProxy proxy;
    int closed = fakes::closedPort();
    proxy.mapPort(closed, echo.srv.port());
    echo.srv.server().Get("/hop", [&](const httplib::Request&, httplib::Response& rs) {
        rs.set_redirect(loop(closed, "/ok"), 302);
    });
    ProxyApp a(proxy.url());
    auto c = a.app.proxies.genClient(10s);
    auto r = c.get(echo.srv.url("/hop"), 1024);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->finalURL, loop(closed, "/ok"));
    ASSERT_EQ(proxy.count(), 1u);  // only the refused hop went through the proxy
}

TEST(DownloadClient, ProxyFirstThenDirectOnAnyError) {
    Echo echo;
    {
        auto c = http::newProxyDownloadClient(loop(fakes::closedPort(), ""), 10s);
        auto start = std::chrono::steady_clock::now();
        auto r = c.get(echo.srv.url("/ok"), 1024);
        ASSERT_TRUE(r.ok()) << r.errorText();
        EXPECT_EQ(r->body, "ok");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // a down proxy fails at once
    }
    {
        ForwardProxy proxy;
        echo.hits = 0;
        auto c = http::newProxyDownloadClient("  " + proxy.url() + " ", 10s);
        auto r = c.get(echo.srv.url("/bad"), 1024);
        ASSERT_TRUE(r.ok()) << r.errorText();
        EXPECT_EQ(r->status, 502);  // a status from the proxy route is an answer
        EXPECT_EQ(proxy.count(), 1u);
        EXPECT_EQ(echo.hits.load(), 1);
    }
}

TEST(DownloadClient, ProxyProtocolOrTLSFailureFallsBackToDirect) {
    Echo echo;
    GarbageServer garbage;
    std::unique_ptr<LocalHttpServer> tls;
#ifndef _WIN32
    // Not under Wine: its Schannel accepts untrusted certificates.
    tls = LocalHttpServer::tls();  // a certificate nobody trusts
    tls->start();
#endif
    struct Case {
        const char* what;
        std::string proxy;
    } cases[] = {
        {"garbage instead of an HTTP answer", loop(garbage.port(), "")},
        {"garbage instead of a TLS handshake", "https://127.0.0.1:" + std::to_string(garbage.port())},
        {"untrusted proxy certificate", tls ? "https://127.0.0.1:" + std::to_string(tls->port()) : ""},
    };
    for (const auto& k : cases) {
        if (k.proxy.empty()) continue;
        echo.hits = 0;
        int before = garbage.accepted();
        // The proxy route alone fails, and not at the network level.
        auto alone = http::newProxyOnlyClient(k.proxy, 5s).get(echo.srv.url("/ok"), 1024);
        ASSERT_FALSE(alone.ok()) << k.what;
        EXPECT_EQ(echo.hits.load(), 0) << k.what;

        auto r = http::newProxyDownloadClient(k.proxy, 10s).get(echo.srv.url("/ok"), 1024);
        ASSERT_TRUE(r.ok()) << k.what << ": " << r.errorText();
        EXPECT_EQ(r->body, "ok") << k.what;
        EXPECT_EQ(echo.hits.load(), 1) << k.what;
        if (k.proxy.find(std::to_string(garbage.port())) != std::string::npos) {
            EXPECT_GE(garbage.accepted() - before, 2) << k.what;  // the proxy was tried each time
        }
    }
    if (!tls) GTEST_SKIP() << "the untrusted certificate: Wine's Schannel accepts untrusted certificates";
}

TEST(ShopeeClient, ProxySettingPerRequest) {
    Echo echo;
    ForwardProxy proxy;
    ProxyApp a("127.0.0.1:" + std::to_string(proxy.port()));
    auto c = a.app.proxies.shopeeClient();
    auto r = c.get(echo.srv.url("/ok"), 1024);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(proxy.count(), 1u);
    EXPECT_EQ(*a.app.proxies.perRequest(), "http://127.0.0.1:" + std::to_string(proxy.port()));

    // The setting is read per request: a bad one fails every request.
    auto cfg = a.app.settings.snapshot();
    cfg.Proxy = "http://[::1";
    ASSERT_TRUE(a.app.settings.replace(cfg).ok());
    for (int i = 0; i < 2; ++i) {
        auto bad = c.get(echo.srv.url("/ok"), 1024);
        ASSERT_FALSE(bad.ok());
        EXPECT_NE(bad.errorText().find("parse \"http://[::1\""), std::string::npos) << bad.errorText();
    }
    EXPECT_EQ(proxy.count(), 1u);
    EXPECT_EQ(echo.hits.load(), 1);
}

TEST(ClientRoutes, ProxyEnvironmentOnlyForPlainClient) {
    Echo echo;
    ForwardProxy proxy;
    EnvVar a("http_proxy", proxy.url()), b("HTTP_PROXY", proxy.url()), c("ALL_PROXY", proxy.url()),
        d("all_proxy", proxy.url()), e("no_proxy", ""), f("NO_PROXY", "");
    ProxyApp bad("http://[::1");  // no proxy route for the AI client

    ASSERT_TRUE(bad.app.proxies.genClient(5s).get(echo.srv.url("/ok"), 64).ok());
    ASSERT_TRUE(http::newProxyDownloadClient("", 5s).get(echo.srv.url("/ok"), 64).ok());
    EXPECT_EQ(proxy.count(), 0u);

    auto r = http::plainClient(5s).get(echo.srv.url("/ok"), 64);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(proxy.count(), 1u);
}

TEST(ClientReads, BodyCapAndTruncation) {
    Echo echo;
    auto c = http::plainClient(5s);
    struct Case {
        size_t cap;
        size_t want;
        bool truncated;
    } cases[] = {{0, 0, true}, {1000, 1000, true}, {99999, 99999, true}, {100000, 100000, false}, {1u << 20, 100000, false}};
    for (const auto& k : cases) {
        auto r = c.get(echo.srv.url("/big"), k.cap);
        ASSERT_TRUE(r.ok()) << r.errorText();
        EXPECT_EQ(r->body.size(), k.want) << k.cap;
        EXPECT_EQ(r->truncated, k.truncated) << k.cap;
    }
}

TEST(ClientReads, RedirectRules) {
    Echo echo;
    auto& s = echo.srv.server();
    s.Post("/see-other", [](const httplib::Request&, httplib::Response& rs) { rs.set_redirect("/method", 303); });
    s.Post("/temporary", [](const httplib::Request&, httplib::Response& rs) { rs.set_redirect("/method", 307); });
    s.Get("/method", [](const httplib::Request& rq, httplib::Response& rs) { rs.set_content("GET " + rq.body, "text/plain"); });
    s.Post("/method", [](const httplib::Request& rq, httplib::Response& rs) { rs.set_content("POST " + rq.body, "text/plain"); });
    s.Get(R"(/loop/(\d+))", [](const httplib::Request& rq, httplib::Response& rs) {
        rs.set_redirect("/loop/" + std::to_string(std::stoi(rq.matches[1]) + 1), 302);
    });
    auto c = http::plainClient(5s);

    auto r = c.post(echo.srv.url("/see-other"), "text/plain", "body", 1024);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->body, "GET ");
    r = c.post(echo.srv.url("/temporary"), "text/plain", "body", 1024);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->body, "POST body");

    r = c.get(echo.srv.url("/loop/0"), 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.errorText().find("stopped after 10 redirects"), std::string::npos) << r.errorText();
}

TEST(ClientErrors, TimeoutAndRefusedTexts) {
    fakes::SilentServer silent;
    auto start = std::chrono::steady_clock::now();
    auto r = http::plainClient(700ms).post(silent.url("/x"), "text/plain", "hi", 64);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.errorText().find("Post \"" + silent.url("/x") + "\": timeout"), std::string::npos) << r.errorText();

    std::string url = loop(fakes::closedPort(), "/y");
    r = http::newProxyDownloadClient("", 5s).get(url, 64);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.errorText().find("Get \"" + url + "\": connection refused"), std::string::npos) << r.errorText();

    // A proxy's own failure says so; the URL's password never shows.
    r = http::newProxyOnlyClient(loop(fakes::closedPort(), ""), 5s).get("http://user:secret@127.0.0.1:1/z", 64);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.errorText().find("proxy http://127.0.0.1:"), std::string::npos) << r.errorText();
    EXPECT_EQ(r.errorText().find("secret"), std::string::npos) << r.errorText();
}

TEST(ClientReads, CredentialsStayWithTheirOrigin) {
    // Every request that reaches either server, with its credential headers.
    struct Seen {
        std::mutex mu;
        std::vector<std::string> lines;
        void add(const std::string& who, const httplib::Request& rq) {
            std::lock_guard lk(mu);
            lines.push_back(who + rq.path + " auth=" + rq.get_header_value("Authorization") +
                            " cookie=" + rq.get_header_value("Cookie") + " key=" + rq.get_header_value("X-Shop-Key"));
        }
    } seen;
    LocalHttpServer other;
    other.server().Get("/landing", [&](const httplib::Request& rq, httplib::Response& rs) {
        seen.add("other", rq);
        rs.set_content("landed", "text/plain");
    });
    other.start();
    LocalHttpServer home;
    auto& s = home.server();
    s.Get("/landing", [&](const httplib::Request& rq, httplib::Response& rs) {
        seen.add("home", rq);
        rs.set_content("landed", "text/plain");
    });
    s.Get(R"(/to/(\w+)/(\d+))", [&](const httplib::Request& rq, httplib::Response& rs) {
        std::string where = rq.matches[1];
        int code = std::stoi(rq.matches[2]);
        if (where == "same") rs.set_redirect("/landing", code);
        if (where == "port") rs.set_redirect(other.url("/landing"), code);
        if (where == "name") rs.set_redirect("http://localhost:" + std::to_string(home.port()) + "/landing", code);
    });
    home.start();

    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {"/to/same/307", "home/landing auth=Bearer sk-secret cookie=SPC_CDS=c1 key=k1"},
        {"/to/same/302", "home/landing auth=Bearer sk-secret cookie=SPC_CDS=c1 key=k1"},
        {"/to/port/307", "other/landing auth= cookie= key="},
        {"/to/port/302", "other/landing auth= cookie= key="},
        {"/to/name/301", "home/landing auth= cookie= key="},  // another host name, same port
    };
    auto c = http::plainClient(5s);
    for (const auto& k : cases) {
        seen.lines.clear();
        http::Request rq;
        rq.url = home.url(k.path);
        rq.headers = {{"Authorization", "Bearer sk-secret"}, {"Cookie", "SPC_CDS=c1"}, {"X-Shop-Key", "k1"}};
        rq.credentialHeaders = {"x-shop-key"};
        auto r = c.send(rq, 1024);
        ASSERT_TRUE(r.ok()) << k.path << ": " << r.errorText();
        EXPECT_EQ(r->body, "landed") << k.path;
        ASSERT_EQ(seen.lines.size(), 1u) << k.path;
        EXPECT_EQ(seen.lines[0], k.want) << k.path;
    }
}
