// Which proxy the program uses: the configured one, else the system proxy,
// else a local Clash-family proxy found in its configuration files or on
// well-known ports and tested. An empty string means "connect directly".
// Nothing here is logged; every failure means the source offers no proxy.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http_client.h"

namespace nimbra {

// Trimmed; empty stays empty; "http://" prefixed when there is no "://".
std::string normalizeProxy(std::string_view text);

// The system proxy's address as stored ("127.0.0.1:7890"), or empty: the
// desktop's manual proxy (platform::desktopProxy; the Windows registry form
// follows platform::proxyFromRegistryValues).
std::string systemProxy();

// Detection steps.
std::string autoDetectProxy();
std::string clashConfigPort();                    // decimal digits or empty
std::string parseClashPort(const std::filesystem::path& path);
std::string parseClashPort(std::istream& in);  // the file's text
bool portOpen(const std::string& host, int port);  // 300 ms TCP connect
bool testProxy(const std::string& proxyURL);       // 3 s GET of the connectivity check through it

// Local ports probed when no Clash file names one, in order.
const std::vector<int>& fallbackProxyPorts();

// The detection with its probes replaceable (tests count them).
struct DetectProbes {
    std::function<std::string()> clashPort = clashConfigPort;
    std::function<bool(const std::string&, int)> portOpen = nimbra::portOpen;
    std::function<bool(const std::string&)> testProxy = nimbra::testProxy;
    std::vector<int> ports = fallbackProxyPorts();
};
std::string autoDetectProxy(const DetectProbes& probes);

// The detected-proxy cache: one result and its time, kept 60 s. The lock is
// held through a detection so concurrent callers wait for its result.
class DetectedProxyCache {
public:
    using Clock = std::chrono::steady_clock;
    explicit DetectedProxyCache(std::chrono::milliseconds ttl = std::chrono::seconds(60)) : ttl_(ttl) {}
    std::string get(const std::function<std::string()>& detect);

private:
    std::mutex mu_;
    std::chrono::milliseconds ttl_;
    bool filled_ = false;
    Clock::time_point at_{};
    std::string value_;
};
// The process-wide cache of detections.
DetectedProxyCache& detectedProxyCache();

// The proxies of one profile, from its "代理地址" setting (asked anew at each
// use), the system proxy and the detection, and the clients built on them.
class ProxyResolver {
public:
    explicit ProxyResolver(std::function<std::string()> configuredProxy,
                           DetectedProxyCache& cache = detectedProxyCache());
    // Configured, else system, else detected proxy (cached 60 s). The AI
    // client's proxy route and the managed browser's --proxy-server flag.
    std::string server() const;
    // Configured, else system proxy; never probes.
    std::string fast() const;
    // The Shopee client's proxy for one request: configured, else system
    // proxy; empty = direct; an unparseable setting is an error.
    Result<std::string> perRequest() const;

    http::Client genClient(http::Duration timeout) const;
    http::Client downloadClient(http::Duration timeout) const;
    http::Client shopeeClient() const;  // the resolver must outlive it

private:
    std::function<std::string()> configured_;
    DetectedProxyCache& cache_;
};

}  // namespace nimbra
