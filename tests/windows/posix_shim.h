// Included first in every file of the Windows test binary: the few POSIX
// calls the test plumbing makes (environment, temporary folders), on top of
// the C runtime and std::filesystem. The program itself never sees this.
#pragma once
#ifdef _WIN32
#include <process.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace nimbra::test::win {
// UTF-8 in, as the tests hand it over; the C runtime's wide environment
// keeps GetEnvironmentVariableW (the platform side) in step.
inline std::wstring wide(std::string_view s) {
    auto u8 = std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size());
    return std::filesystem::path(u8).wstring();
}
}  // namespace nimbra::test::win

inline int setenv(const char* name, const char* value, int overwrite) {
    using nimbra::test::win::wide;
    if (!overwrite && _wgetenv(wide(name).c_str())) return 0;
    // An empty value would remove the variable.
    return _wputenv_s(wide(name).c_str(), *value ? wide(value).c_str() : L" ") == 0 ? 0 : -1;
}
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
    using nimbra::test::win::wide;
    if (!overwrite && _wgetenv(wide(name).c_str())) return 0;
    return _wputenv_s(wide(name).c_str(), *value ? value : L" ") == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) {
    return _wputenv_s(nimbra::test::win::wide(name).c_str(), L"") == 0 ? 0 : -1;
}

// "/tmp/<prefix>XXXXXX" templates: the folder is made in the Windows temp
// folder. The result stays valid until the thread's next call.
inline char* mkdtemp(char* tmpl) {
    namespace fs = std::filesystem;
    std::string t(tmpl);
    if (t.size() < 6 || t.compare(t.size() - 6, 6, "XXXXXX") != 0) return nullptr;
    fs::path base = fs::temp_directory_path();
    std::string name = fs::path(t).filename().string();
    if (t.rfind("/tmp/", 0) != 0) base = fs::path(t).parent_path();
    static thread_local std::string out;
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const char* abc = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = name.size() - 6; i < name.size(); ++i) name[i] = abc[rng() % 36];
        std::error_code ec;
        if (fs::create_directory(base / name, ec)) {
            auto u8 = (base / name).generic_u8string();
            out.assign(u8.begin(), u8.end());
            return out.data();
        }
    }
    return nullptr;
}
#endif
