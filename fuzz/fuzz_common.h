// Shared by the fuzz targets: a private temporary home (AppData,
// LocalAppData, USERPROFILE, HOME) for the process, and a scratch file for
// parsers that only take a path.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace nimbra::fuzz {

inline const std::filesystem::path& home() {
    static const std::filesystem::path root = [] {
        char tmpl[] = "/tmp/nimbra-fuzz-XXXXXX";
        std::filesystem::path r = ::mkdtemp(tmpl);
        for (const char* d : {"roaming", "local", "home"}) std::filesystem::create_directories(r / d);
        ::setenv("AppData", (r / "roaming").c_str(), 1);
        ::setenv("LocalAppData", (r / "local").c_str(), 1);
        ::setenv("USERPROFILE", (r / "home").c_str(), 1);
        ::setenv("HOME", (r / "home").c_str(), 1);
        // Removed at exit; a crash leaves it for inspection.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(home(), ec);
        });
        return r;
    }();
    return root;
}

// A plain write (the program's atomic writes sync to disk: too slow here).
inline void writeFile(const std::filesystem::path& p, std::string_view data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Writes the bytes to one scratch file of this process and returns its path.
inline std::filesystem::path scratchFile(std::string_view data, const char* name = "input") {
    auto p = home() / name;
    writeFile(p, data);
    return p;
}

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A failed property: print it and abort so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

}  // namespace nimbra::fuzz
