/*
 * Reduces the registry's proxy enable flag and server text to a single proxy string, empty when
 * the proxy is off or blank.
 */
#include "common/strings.h"
#include "platform/platform.h"

namespace nimbra::platform {

std::string proxyFromRegistryValues(long proxyEnable, std::string_view proxyServer) {
    if (proxyEnable == 0) return {};
    std::string v = trimSpace(proxyServer);
    if (v.empty()) return {};
    if (v.find('=') == std::string::npos) return v;
    std::vector<std::string> entries;
    for (auto& e : split(v, ";")) entries.push_back(trimSpace(e));
    // The https entry wins wherever it stands: "http=a:1;https=b:2" gives "b:2".
    for (const auto& e : entries)
        if (hasPrefix(e, "https=")) return e.substr(6);
    for (const auto& e : entries)
        if (hasPrefix(e, "http=")) return e.substr(5);
    return v;
}

}  // namespace nimbra::platform
