// UTF-8 inside the program, UTF-16 at every Windows call.
#pragma once
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace nimbra::platform::win {

// Invalid sequences become U+FFFD either way.
inline std::wstring widen(std::string_view s) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (s.empty()) return {};
    // The first call measures, the second fills. The length is explicit, so no terminator is
    // counted: the two bytes C3 A9 give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

inline std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    // Measured the same way in reverse: the single unit U+00E9 gives n = 2.
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's text for an error code (GetLastError, HRESULT), in UTF-8.
inline std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast of &buf; LocalFree must release it.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    std::string text = narrow(w);
    char code16[16];
    std::snprintf(code16, sizeof code16, "0x%08lx", static_cast<unsigned long>(code));
    // Code 5 reads "Access is denied (0x00000005)" on an English system; a code without a text
    // gives "error " and the hex value.
    return text.empty() ? std::string("error ") + code16 : text + " (" + code16 + ")";
}
// Call it straight after the failure, before another Windows call changes the last error.
inline std::string lastErrorText() { return errorText(GetLastError()); }

inline HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
inline std::intptr_t fromHandle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// The value of an environment variable, empty when unset.
inline std::wstring envVar(const wchar_t* name) {
    // This count includes the terminator, the second call's doesn't: for C:\x they are 5 and 4,
    // and the resize drops the extra character.
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(n);
    return v;
}

}  // namespace nimbra::platform::win
