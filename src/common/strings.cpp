#include "common/strings.h"

#include <sodium.h>
#include <utf8proc.h>

#include <cstdio>

namespace nimbra {

bool isUnicodeSpace(char32_t cp) {
    if (cp == 0x09 || cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85) return true;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<char32_t> utf8Decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            out.push_back(0xFFFD);
            p++;
            left--;
            continue;
        }
        out.push_back(static_cast<char32_t>(cp));
        p += n;
        left -= n;
    }
    return out;
}

std::string utf8Encode(char32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    if (n <= 0) return "\xEF\xBF\xBD";
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

std::string utf8Encode(const std::vector<char32_t>& cps) {
    std::string s;
    s.reserve(cps.size());
    for (auto c : cps) s += utf8Encode(c);
    return s;
}

size_t utf8Count(std::string_view s) { return utf8Decode(s).size(); }

std::string utf8Excerpt(std::string_view s, size_t maxBytes) {
    if (s.size() > maxBytes) {
        size_t cut = maxBytes;  // s[cut] is the first byte left out
        // Back over at most three continuation bytes; a longer run is no
        // character, and the decoder replaces it anyway.
        for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; back++) cut--;
        if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = maxBytes;
        s = s.substr(0, cut);
    }
    return utf8Encode(utf8Decode(s));
}

namespace {
// Byte length of the leading/trailing white space, decoding as we go.
size_t leadingSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0 || !isUnicodeSpace(static_cast<char32_t>(cp))) break;
        i += static_cast<size_t>(n);
    }
    return i;
}
}  // namespace

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

std::string_view trimSpaceView(std::string_view s) {
    auto plain = [](char c) { return c > 0x20 && c < 0x7F; };  // never space
    if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
    s.remove_prefix(leadingSpace(s));
    // Walk back over trailing space: find the start of each trailing code point.
    size_t end = s.size();
    while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) start--;
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start),
                                  static_cast<utf8proc_ssize_t>(end - start), &cp);
        if (n != static_cast<utf8proc_ssize_t>(end - start) || !isUnicodeSpace(static_cast<char32_t>(cp))) break;
        end = start;
    }
    return s.substr(0, end);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string toLowerASCII(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t pos = 0;
    while (true) {
        auto i = s.find(sep, pos);
        if (i == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            break;
        }
        out.emplace_back(s.substr(pos, i - pos));
        pos = i + sep.size();
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string r;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) r += sep;
        r += parts[i];
    }
    return r;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

std::string trimSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string quote(std::string_view s) {
    std::string r = "\"";
    for (auto cp : utf8Decode(s)) {
        switch (cp) {
            case '"': r += "\\\""; break;
            case '\\': r += "\\\\"; break;
            case '\n': r += "\\n"; break;
            case '\r': r += "\\r"; break;
            case '\t': r += "\\t"; break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
                    r += buf;
                } else {
                    r += utf8Encode(cp);
                }
        }
    }
    return r + "\"";
}

std::string base64Encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // drop the terminating NUL
    return out;
}

bool base64Decode(std::string_view text, std::string& out) {
    out.assign(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        out.clear();
        return false;
    }
    out.resize(len);
    return true;
}

std::string dataURL(std::string_view mime, std::string_view bytes) {
    std::string r;
    r.reserve(5 + mime.size() + 8 + sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
    r += "data:";
    r += mime;
    r += ";base64,";
    size_t at = r.size();
    r.resize(at + sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(r.data() + at, r.size() - at, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    r.resize(r.size() - 1);
    return r;
}

std::string redactURL(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

}  // namespace nimbra
