// The per-user Internet Settings proxy (what the Windows proxy settings and
// most proxy clients write).
#include <windows.h>

#include "common/strings.h"
#include "platform/platform.h"
#include "platform/windows/text.h"

namespace nimbra::platform {

namespace {

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

}  // namespace

// ProxyEnable 0 (or missing) -> none. ProxyServer is one address for every
// protocol ("127.0.0.1:7890", with or without a scheme) or a per-protocol
// list ("http=h:p;https=h:p;socks=h:p"), whose https entry is taken, else
// its http entry, else the whole value: the rule of
// systemProxyFromRegistryValues, which the Windows checks hold this to.
std::string desktopProxy() {
    DWORD enable = 0;
    DWORD size = sizeof enable;
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enable, &size) !=
            ERROR_SUCCESS ||
        enable == 0)
        return {};
    size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return {};
    std::wstring w(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", RRF_RT_REG_SZ, nullptr, w.data(), &size) !=
        ERROR_SUCCESS)
        return {};
    w.resize(wcsnlen(w.c_str(), w.size()));
    std::string v = trimSpace(win::narrow(w));
    if (v.empty() || v.find('=') == std::string::npos) return v;
    std::vector<std::string> entries;
    for (auto& e : split(v, ";")) entries.push_back(trimSpace(e));
    for (const auto& e : entries)
        if (hasPrefix(e, "https=")) return e.substr(6);
    for (const auto& e : entries)
        if (hasPrefix(e, "http=")) return e.substr(5);
    return v;
}

}  // namespace nimbra::platform
