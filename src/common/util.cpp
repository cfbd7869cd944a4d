#include "common/util.h"

#include <sodium.h>

namespace nimbra {

std::string sniffImageMime(std::string_view b) {
    auto starts = [&](size_t min, std::string_view sig, size_t at = 0) {
        return b.size() >= min && b.substr(at, sig.size()) == sig;
    };
    using namespace std::string_view_literals;
    if (starts(8, "\x89PNG"sv)) return "image/png";
    if (starts(3, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts(4, "GIF8"sv)) return "image/gif";
    if (starts(12, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
    if (starts(2, "BM"sv)) return "image/bmp";
    if (starts(4, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    return "image/png";
}

std::string newUUID() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

std::string baseName(std::string_view path) {
    auto isSep = [](char c) { return c == '/' || c == '\\'; };
    auto dot = path.rfind('.');
    std::string_view ext;
    if (dot != std::string_view::npos && path.find_first_of("/\\", dot) == std::string_view::npos)
        ext = path.substr(dot);
    auto end = path.size();
    while (end > 0 && isSep(path[end - 1])) end--;
    auto start = end;
    while (start > 0 && !isSep(path[start - 1])) start--;
    auto name = path.substr(start, end - start);
    if (!ext.empty() && name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext)
        name.remove_suffix(ext.size());
    return std::string(name);
}

}  // namespace nimbra
