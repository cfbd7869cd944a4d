/*
 * Settles which proxy outgoing requests use by asking sources in a fixed order and stopping at the
 * first that answers: the configured text, the desktop's proxy, then a probe of the local machine.
 * ProxyResolver joins these steps, and its three lookups differ in whether they may probe and
 * whether bad text is an error. The probe takes a port from a Clash configuration file or a
 * built-in list, and a candidate counts once a test request has passed through it. Probe results
 * are shared through a cache, because one detection can take many seconds.
 */
#include "net/proxydetect.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "common/paths.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "net/http_client.h"
#include "common/settings.h"

namespace nimbra {

std::string normalizeProxy(std::string_view text) {
    std::string s = trimSpace(text);
    if (s.empty()) return s;
    if (s.find("://") == std::string::npos) s = "http://" + s;
    return s;
}

std::string systemProxyFromRegistryValues(long proxyEnable, std::string_view proxyServer) {
    if (proxyEnable == 0) return {};
    std::string v = trimSpace(proxyServer);
    if (v.empty()) return {};
    if (v.find('=') == std::string::npos) return v;
    std::vector<std::string> entries;
    for (auto& e : split(v, ";")) entries.push_back(trimSpace(e));
    // The https entry wins wherever it stands in the list: "http=a:1;https=b:2" gives "b:2".
    for (const auto& e : entries)
        if (hasPrefix(e, "https=")) return e.substr(6);
    for (const auto& e : entries)
        if (hasPrefix(e, "http=")) return e.substr(5);
    return v;
}

std::string systemProxy() { return platform::desktopProxy(); }

ProxyResolver::ProxyResolver(std::function<std::string()> configuredProxy, DetectedProxyCache& cache)
    : configured_(std::move(configuredProxy)), cache_(cache) {}

// An empty callback counts as no setting. The setting is read again at each call, so a change
// shows at the next one.
std::string ProxyResolver::fast() const {
    std::string p = normalizeProxy(configured_ ? configured_() : std::string());
    if (!p.empty()) return p;
    return normalizeProxy(systemProxy());
}

std::string ProxyResolver::server() const {
    std::string p = fast();
    if (!p.empty()) return p;
    return cache_.get([] { return autoDetectProxy(); });
}

// Text that does not parse is returned as an error, so a mistyped setting fails the request and
// does not silently connect directly. Empty text returns before the parse because it means
// "direct".
Result<std::string> ProxyResolver::perRequest() const {
    std::string p = trimSpace(configured_ ? configured_() : std::string());
    if (p.empty()) p = trimSpace(systemProxy());
    if (p.empty()) return std::string();
    if (p.find("://") == std::string::npos) p = "http://" + p;
    return http::parseProxyURL(p);
}

http::Client ProxyResolver::genClient(http::Duration timeout) const { return http::newGenClient(server(), timeout); }

// Uses fast(), so building a download client never waits for a detection.
http::Client ProxyResolver::downloadClient(http::Duration timeout) const {
    return http::newProxyDownloadClient(fast(), timeout);
}

http::Client ProxyResolver::shopeeClient() const {
    return http::newShopeeClient([this] { return perRequest(); });
}

// `detect` runs under the lock and must not call get() on the same cache, which would deadlock. An
// empty result is cached too, which is why filled_ exists beside value_.
std::string DetectedProxyCache::get(const std::function<std::string()>& detect) {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    if (filled_ && now - at_ < ttl_) return value_;
    value_ = detect();
    // The clock is read again because detection can take seconds; the lifetime counts from the
    // result.
    at_ = Clock::now();
    filled_ = true;
    return value_;
}

DetectedProxyCache& detectedProxyCache() {
    static DetectedProxyCache cache;
    return cache;
}

const std::vector<int>& fallbackProxyPorts() {
    static const std::vector<int> ports = {7890, 7897, 7891, 7898, 1080, 10808, 10809, 1087,
                                           8888, 8080, 2080, 9090, 20171, 2334, 10800};
    return ports;
}

std::string autoDetectProxy(const DetectProbes& p) {
    if (p.clashPort && p.testProxy) {
        std::string port = p.clashPort();
        if (!port.empty()) {
            std::string url = "http://127.0.0.1:" + port;
            if (p.testProxy(url)) return url;
        }
    }
    for (int port : p.ports) {
        // The short connect filters out closed ports before the much slower test request. With 15
        // default ports at 300 ms each, a machine with none open costs about 4.5 s here.
        if (p.portOpen && !p.portOpen("127.0.0.1", port)) continue;
        std::string url = "http://127.0.0.1:" + std::to_string(port);
        if (p.testProxy && p.testProxy(url)) return url;
    }
    return {};
}

std::string autoDetectProxy() { return autoDetectProxy(DetectProbes{}); }

std::string clashConfigPort() {
    namespace fs = std::filesystem;
    auto folders = platform::clashConfigFolders();
    if (folders.empty()) return {};
    std::vector<fs::path> candidates;
    for (const auto& f : folders)
        for (const char* name : {"config.yaml", "config.yml"}) candidates.push_back(f / name);
    std::error_code ec;
    // Profiles are listed for the first folder alone. If it does not exist, `ec` is set, the loop
    // is skipped and the main files are still tried.
    fs::path profiles = folders.front() / "profiles";
    std::vector<fs::path> found;
    for (fs::directory_iterator it(profiles, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) continue;
        std::string lower = toLowerASCII(pathToUtf8(it->path().filename()));
        if (hasSuffix(lower, ".yaml") || hasSuffix(lower, ".yml")) found.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the chosen profile the same on each run.
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return pathToUtf8(a.filename()) < pathToUtf8(b.filename()); });
    candidates.insert(candidates.end(), found.begin(), found.end());
    for (const auto& c : candidates) {
        std::string port = parseClashPort(c);
        if (!port.empty()) return port;
    }
    return {};
}

std::string parseClashPort(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return parseClashPort(in);
}

namespace {

// `key: 7890` with optional quotes around the digits, on a trimmed line. By
// hand: std::regex recurses per character, and a long line in a config (they
// come from subscription providers) overflowed the stack.
bool clashPortLine(std::string_view t, std::string& key, std::string& digits) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    for (std::string_view k : {"mixed-port", "port", "socks-port"}) {
        if (t.substr(0, k.size()) != k) continue;
        size_t i = k.size();
        while (i < t.size() && isSpace(t[i])) i++;
        // Rejects longer keys that merely begin with a known one, such as "port-x: 1".
        if (i >= t.size() || t[i] != ':') return false;
        i++;
        while (i < t.size() && isSpace(t[i])) i++;
        if (i < t.size() && t[i] == '"') i++;
        size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
        if (i == start) return false;
        size_t end = i;
        if (i < t.size() && t[i] == '"') i++;
        while (i < t.size() && isSpace(t[i])) i++;
        if (i != t.size()) return false;
        key = k;
        digits = t.substr(start, end - start);
        return true;
    }
    return false;
}

}  // namespace

// Remembers the first value of each key, then chooses by key rank and not by position: "port:
// 7890" followed by "mixed-port: 7897" gives 7897. Lines are trimmed, so indented keys count as
// well.
std::string parseClashPort(std::istream& in) {
    std::map<std::string, std::string> first;
    std::string line;
    constexpr size_t kMaxLine = 64 * 1024;
    while (true) {
        line.clear();
        bool gotAny = false, tooLong = false;
        char c;
        while (in.get(c)) {
            gotAny = true;
            if (c == '\n') break;
            if (line.size() >= kMaxLine) {
                tooLong = true;
                break;
            }
            line.push_back(c);
        }
        // gotAny tells the end of input from a blank line, whose newline sets it. An overlong line
        // ends the reading, but ports found before it still count.
        if (tooLong || !gotAny) break;
        std::string t = trimSpace(line);
        if (t.empty() || t[0] == '#') continue;
        std::string key, digits;
        if (clashPortLine(t, key, digits)) first.try_emplace(key, digits);
    }
    for (const char* key : {"mixed-port", "port", "socks-port"})
        if (auto it = first.find(key); it != first.end()) return it->second;
    return {};
}

bool portOpen(const std::string& host, int port) {
    return platform::tcpConnects(host, port, std::chrono::milliseconds(300));
}

bool testProxy(const std::string& proxyURL) {
    if (!http::parseProxyURL(proxyURL).ok()) return false;
    auto client = http::newProxyOnlyClient(proxyURL, std::chrono::seconds(3));
    auto r = client.get(settings::connectivityCheckURL(), 4096);
    if (!r.ok()) return false;
    // Redirects count as success, while a refusal such as 407 from a proxy that wants a login does
    // not.
    return r->status >= 200 && r->status <= 399;
}

}  // namespace nimbra
