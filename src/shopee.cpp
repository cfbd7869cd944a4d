#include "shopee.h"

#include "common/strings.h"

namespace nimbra {

namespace {
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

URLHost parseURLHost(const std::string& url) {
    URLHost r;
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return r;
    // Scheme: a letter, then letters, digits, "+", "-", ".", then ":".
    size_t colon = url.find(':');
    bool hasScheme = colon != std::string::npos && colon > 0;
    if (hasScheme) {
        for (size_t i = 0; i < colon; i++) {
            char c = url[i];
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (i == 0 ? !letter : !(letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
                hasScheme = false;
                break;
            }
        }
    }
    if (colon == 0) return r;  // ":..." has no scheme
    std::string rest = hasScheme ? url.substr(colon + 1) : url;
    if (!hasPrefix(rest, "//")) {
        r.ok = true;  // no authority: no host
        return r;
    }
    std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string::npos
                                               ? std::string::npos
                                               : rest.find_first_of("/?#", 2) - 2);
    auto at = authority.rfind('@');
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    for (size_t i = 0; i < host.size(); i++) {
        char c = host[i];
        if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' || c == '{' ||
            c == '|' || c == '}')
            return r;
        if (c == '%' && (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2]))) return r;
    }
    std::string hostname = host;
    if (hasPrefix(host, "[")) {
        auto close = host.find(']');
        if (close == std::string::npos) return r;
        std::string after = host.substr(close + 1);
        if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) return r;
        hostname = host.substr(1, close - 1);
    } else if (auto c = host.rfind(':'); c != std::string::npos) {
        if (!allDigits(host.substr(c + 1))) return r;
        hostname = host.substr(0, c);
    }
    r.ok = true;
    r.host = host;
    r.hostname = hostname;
    return r;
}

std::string normalizeShopeeURL(const std::string& origin, const std::string& rid) {
    if (hasPrefix(rid, "http://") || hasPrefix(rid, "https://")) return rid;
    std::string id = hasPrefix(rid, "/") ? rid.substr(1) : rid;
    auto u = parseURLHost(origin);
    if (!u.ok) return id;
    std::string host = hasPrefix(u.host, "seller.") ? u.host.substr(7) : u.host;
    if (host.empty()) return id;
    return "https://cf." + host + "/file/" + id;
}

}  // namespace nimbra
