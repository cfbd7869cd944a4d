// Paths from and to the program's UTF-8 text. A std::string given to
// std::filesystem::path is taken in the system's narrow encoding, which on
// Windows is the ANSI code page, not UTF-8: 店铺2 would name another folder,
// and .string() of such a path is not UTF-8 either. On Linux both are the
// very bytes.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra {

inline std::filesystem::path pathFromUtf8(std::string_view s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string pathToUtf8(const std::filesystem::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace nimbra
