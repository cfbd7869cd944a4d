// Proxy decision: normalisation, the registry value rule, Clash files, the
// detection order and the 60 s cache.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../support/testutil.h"
#include "app/app.h"
#include "net/proxydetect.h"
#include "platform/platform.h"

using namespace nimbra;
namespace fs = std::filesystem;

TEST(ProxyDetect, NormalizeProxy) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"127.0.0.1:7890", "http://127.0.0.1:7890"},
        {"  127.0.0.1:7890\t", "http://127.0.0.1:7890"},
        {"socks5://127.0.0.1:7891", "socks5://127.0.0.1:7891"},
        {"http://proxy.lan:8080", "http://proxy.lan:8080"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeProxy(c.in), c.want) << c.in;
}

TEST(ProxyDetect, RegistryProxyServerValue) {
    struct Case {
        long enable;
        const char* value;
        const char* want;
    } cases[] = {
        {0, "127.0.0.1:7890", ""},
        {1, "127.0.0.1:7890", "127.0.0.1:7890"},
        {1, "  127.0.0.1:7890 ", "127.0.0.1:7890"},
        {1, "", ""},
        {1, "http=127.0.0.1:1;https=127.0.0.1:2;ftp=127.0.0.1:3", "127.0.0.1:2"},
        {1, "ftp=a:1; http=127.0.0.1:8080 ", "127.0.0.1:8080"},
        {1, "socks=127.0.0.1:1080", "socks=127.0.0.1:1080"},
        {1, "https=;http=127.0.0.1:1", ""},                       // the https entry wins even when empty
        {1, "HTTPS=127.0.0.1:2;http=127.0.0.1:1", "127.0.0.1:1"},  // prefixes are case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(platform::proxyFromRegistryValues(c.enable, c.value), c.want) << c.value;
}

namespace {
void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

TEST(ProxyDetect, ParseClashPort) {
    test::TempHome home;
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"port: 7890\nsocks-port: 7891\nmixed-port: 7897\n", "7897"},  // mixed-port wins wherever it is
        {"socks-port: 7891\nport: 7890\n", "7890"},
        {"socks-port: 7891\n", "7891"},
        {"mixed-port: \"7893\"\n", "7893"},
        {"mixed-port:7894   \r\n", "7894"},
        {"mixed-port: 78a9\nport: 1234\n", "1234"},  // letters do not count
        {"# mixed-port: 1\nport: 2\n", "2"},
        {"  nested:\n    port: 3333\n", "3333"},
        {"port: 1\nport: 2\n", "1"},  // the first value of a key counts
        {"mixed-port : 9999\n", "9999"},
        {"allow-lan: true\n", ""},
        {"", ""},
    };
    fs::path f = home.root() / "c.yaml";
    for (const auto& c : cases) {
        writeText(f, c.text);
        EXPECT_EQ(parseClashPort(f), c.want) << c.text;
    }
    EXPECT_EQ(parseClashPort(home.root() / "missing.yaml"), "");
    // A line past 64 KiB ends the reading with what was found before it.
    writeText(f, "socks-port: 1080\n" + std::string(70000, 'x') + "\nmixed-port: 7890\n");
    EXPECT_EQ(parseClashPort(f), "1080");
    // Long lines under the limit are read without recursion (a regex overflowed the stack).
    writeText(f, "port:" + std::string(60000, ' ') + "7890\n" + "mixed-port" + std::string(60000, ' ') + ":x\n");
    EXPECT_EQ(parseClashPort(f), "7890");
}

// What is accepted is what libcurl is handed: a C string, so nothing may
// hide behind a NUL or another control character.
TEST(ProxyDetect, ProxyURLCheck) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"http://127.0.0.1:7890", true},
        {"socks5://[::1]:1080", true},
        {"http://user:pw@proxy.lan:3128", true},
        {"127.0.0.1:7890", false},
        {"http://", false},
        {"http://1.2.3.4:80\0evil.example"s, false},
        {"http://proxy.lan:8080\tx", false},
        {"http://proxy.lan:8080\x7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::parseProxyURL(c.text).ok(), c.ok) << c.text;
}

TEST(ProxyDetect, ClashConfigPortCandidates) {
    test::TempHome home;
    fs::path h = home.root() / "home";
    EXPECT_EQ(clashConfigPort(), "");

    // Profiles: files only, any case of the extension, in name order.
    writeText(h / ".config/clash/profiles/b.YML", "port: 2222\n");
    writeText(h / ".config/clash/profiles/c.yaml", "port: 3333\n");
    writeText(h / ".config/clash/profiles/a.txt", "port: 1111\n");
    fs::create_directories(h / ".config/clash/profiles/a.yaml");
    EXPECT_EQ(clashConfigPort(), "2222");

    // Fixed candidates come first, in their order.
    writeText(h / ".clash/config.yml", "port: 4444\n");
    EXPECT_EQ(clashConfigPort(), "4444");
    writeText(h / ".config/mihomo/config.yaml", "mixed-port: 5555\n");
    EXPECT_EQ(clashConfigPort(), "5555");
    writeText(h / ".config/clash/config.yaml", "allow-lan: false\n");  // no port: next candidate
    EXPECT_EQ(clashConfigPort(), "5555");
}

TEST(ProxyDetect, AutoDetectOrder) {
    std::vector<std::string> log;
    DetectProbes p;
    p.clashPort = [] { return std::string("7891"); };
    p.portOpen = [&](const std::string& host, int port) {
        log.push_back("open " + host + ":" + std::to_string(port));
        return port == 1080 || port == 8080;
    };
    std::string works = "http://127.0.0.1:8080";
    p.testProxy = [&](const std::string& url) {
        log.push_back("test " + url);
        return url == works;
    };
    p.ports = {7890, 1080, 8080, 9090};
    EXPECT_EQ(autoDetectProxy(p), "http://127.0.0.1:8080");
    std::vector<std::string> want = {"test http://127.0.0.1:7891", "open 127.0.0.1:7890", "open 127.0.0.1:1080",
                                     "test http://127.0.0.1:1080", "open 127.0.0.1:8080", "test http://127.0.0.1:8080"};
    EXPECT_EQ(log, want);

    // A Clash port that tests fine is taken without any port probe.
    log.clear();
    works = "http://127.0.0.1:7891";
    EXPECT_EQ(autoDetectProxy(p), works);
    EXPECT_EQ(log, std::vector<std::string>{"test http://127.0.0.1:7891"});

    works = "none";
    EXPECT_EQ(autoDetectProxy(p), "");
}

TEST(ProxyDetect, CacheHeldThroughDetection) {
    DetectedProxyCache cache;
    std::atomic<int> runs{0};
    auto slowEmpty = [&] {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return std::string();
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_EQ(cache.get(slowEmpty), ""); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(runs.load(), 1);
    // Within the minute an empty result is served without probing again.
    EXPECT_EQ(cache.get(slowEmpty), "");
    EXPECT_EQ(runs.load(), 1);

    DetectedProxyCache shortLived(std::chrono::milliseconds(50));
    int n = 0;
    auto count = [&] { return "http://127.0.0.1:" + std::to_string(++n); };
    EXPECT_EQ(shortLived.get(count), "http://127.0.0.1:1");
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(shortLived.get(count), "http://127.0.0.1:2");
}

TEST(ProxyDetect, ConfiguredProxyWinsUntested) {
    test::TempHome home;
    App app("default");
    auto c = app.settings.snapshot();
    c.Proxy = " 127.0.0.1:7890 ";
    ASSERT_TRUE(app.settings.replace(c).ok());
    EXPECT_EQ(app.proxies.server(), "http://127.0.0.1:7890");
    EXPECT_EQ(app.proxies.fast(), "http://127.0.0.1:7890");
    c.Proxy = "socks5://10.0.0.1:1080";
    ASSERT_TRUE(app.settings.replace(c).ok());
    EXPECT_EQ(app.proxies.server(), "socks5://10.0.0.1:1080");
}
