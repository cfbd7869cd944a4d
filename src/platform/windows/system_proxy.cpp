// The per-user Internet Settings proxy (what the Windows proxy settings and
// most proxy clients write).
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace nimbra::platform {

namespace {

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

}  // namespace

// ProxyEnable 0 (or missing) -> none; ProxyServer by proxyFromRegistryValues.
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
    return proxyFromRegistryValues(static_cast<long>(enable), win::narrow(w));
}

}  // namespace nimbra::platform
