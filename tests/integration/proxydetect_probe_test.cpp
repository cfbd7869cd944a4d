// Detection probes against real loopback listeners, and the desktop's
// system proxy read through GSettings (in-memory backend).
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../support/testutil.h"
#include "forward_proxy.h"
#include "local_server.h"
#include "net/proxydetect.h"
#include "sockets.h"

using namespace nimbra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
// Points the connectivity URL at a loopback server answering 204. Keep it in scope for as long as
// testProxy or autoDetectProxy is called, since the address goes away with it.
struct ConnectivityCheck {
    fakes::LocalHttpServer srv;
    ConnectivityCheck() {
        srv.server().Get("/generate_204", [](const httplib::Request&, httplib::Response& rs) { rs.status = 204; });
        srv.start();
        ::setenv("NIMBRA_CONNECTIVITY_URL", srv.url("/generate_204").c_str(), 1);
    }
    // This body runs before the member srv is destroyed, so the variable is gone before the server
    // it names, and later tests don't inherit a dead address.
    ~ConnectivityCheck() { ::unsetenv("NIMBRA_CONNECTIVITY_URL"); }
};
std::string loop(int port) { return "http://127.0.0.1:" + std::to_string(port); }
}  // namespace

TEST(ProxyProbes, PortOpen) {
    fakes::LocalHttpServer srv;
    srv.start();
    EXPECT_TRUE(portOpen("127.0.0.1", srv.port()));
    EXPECT_FALSE(portOpen("127.0.0.1", fakes::closedPort()));
    fakes::BlackholePort hole;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(portOpen("127.0.0.1", hole.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(portOpen("not an address", srv.port()));
}

TEST(ProxyProbes, TestProxyGoesThroughExactlyThatProxy) {
    ConnectivityCheck check;
    fakes::ForwardProxy proxy;
    EXPECT_TRUE(testProxy(proxy.url()));
    // One recorded request proves the success came through the proxy and not over a direct
    // connection. It has to be an ASSERT because the next line reads entries()[0].
    ASSERT_EQ(proxy.count(), 1u);
    EXPECT_EQ(proxy.entries()[0].target, check.srv.url("/generate_204"));

    EXPECT_FALSE(testProxy(loop(fakes::closedPort())));
    EXPECT_FALSE(testProxy("http://[::1"));
    // A web server that is not a proxy answers 404 to the absolute-form request.
    fakes::LocalHttpServer web;
    web.start();
    EXPECT_FALSE(testProxy(web.url("")));
    // A listener that never answers costs the 3 s test and no more.
    fakes::SilentServer silent;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(testProxy(silent.url("")));
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows the probe really waited instead of failing early; the upper one leaves
    // 1.5 s of slack over the 3 s limit.
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 4500ms);
}

TEST(ProxyProbes, DetectionFallsBackFromAFailingClashPort) {
    test::TempHome home;
    ConnectivityCheck check;
    fakes::ForwardProxy proxy;
    int socksOnly = fakes::closedPort();  // a socks port does not pass the HTTP test
    fs::path cfg = home.root() / "home" / ".config" / "clash" / "config.yaml";
    fs::create_directories(cfg.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before detection runs.
    std::ofstream(cfg) << "socks-port: " << socksOnly << "\n";

    DetectProbes probes;
    // A dead port ahead of the working one makes detection go on after a failure.
    probes.ports = {fakes::closedPort(), proxy.port()};
    EXPECT_EQ(autoDetectProxy(probes), loop(proxy.port()));
    EXPECT_EQ(proxy.count(), 1u);

    probes.ports = {fakes::closedPort()};
    EXPECT_EQ(autoDetectProxy(probes), "");
}

TEST(ProxyProbes, DesktopSystemProxy) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // GLib picks the default backend once per process, so the variable set above has no effect if
    // GSettings was used earlier. The type name tells which backend is really in use; on any other
    // than memory the test is skipped, so it doesn't write to the user's own settings.
    GSettingsBackend* backend = g_settings_backend_get_default();
    bool memory = std::string(G_OBJECT_TYPE_NAME(backend)) == "GMemorySettingsBackend";
    g_object_unref(backend);
    if (!memory) GTEST_SKIP() << "GSettings is not on the in-memory backend in this process";
    // g_settings_new aborts the process when a schema isn't installed, so it is looked up first.
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(g_settings_schema_source_get_default(), "org.gnome.system.proxy", TRUE);
    if (!schema) GTEST_SKIP() << "no org.gnome.system.proxy schema";
    g_settings_schema_unref(schema);

    GSettings* s = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    GSettings* https = g_settings_new("org.gnome.system.proxy.https");
    g_settings_set_string(http, "host", "127.0.0.1");
    g_settings_set_int(http, "port", 7890);

    g_settings_set_string(s, "mode", "none");
    EXPECT_EQ(systemProxy(), "");  // like ProxyEnable 0
    g_settings_set_string(s, "mode", "manual");
    EXPECT_EQ(systemProxy(), "127.0.0.1:7890");
    g_settings_set_string(https, "host", "10.0.0.2");
    g_settings_set_int(https, "port", 8443);
    EXPECT_EQ(systemProxy(), "10.0.0.2:8443");  // the https entry first

    // In-memory values last as long as the process, so the mode and hosts are cleared for tests
    // that follow.
    g_settings_set_string(s, "mode", "none");
    g_settings_set_string(https, "host", "");
    g_settings_set_string(http, "host", "");
    g_object_unref(https);
    g_object_unref(http);
    g_object_unref(s);
}
