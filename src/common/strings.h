// UTF-8 and text helpers shared by every unit.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

// Unicode white space (utf8proc categories) removed at both ends.
std::string trimSpace(std::string_view s);
std::string_view trimSpaceView(std::string_view s);
bool isBlank(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);
std::string toLowerASCII(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
// Every trailing '/' removed.
std::string trimSlashes(std::string s);

// Decodes UTF-8; every invalid byte yields one U+FFFD.
std::vector<char32_t> utf8Decode(std::string_view s);
std::string utf8Encode(char32_t cp);
std::string utf8Encode(const std::vector<char32_t>& cps);
size_t utf8Count(std::string_view s);
// The first `maxBytes` bytes of s as valid UTF-8: a cut never splits a
// character and invalid bytes become U+FFFD.
std::string utf8Excerpt(std::string_view s, size_t maxBytes);
bool isUnicodeSpace(char32_t cp);

// Go-style %q: double-quoted with escapes.
std::string quote(std::string_view s);
// A URL for a log line: any user:password before the host is replaced by "***".
std::string redactURL(std::string_view url);

// Standard base64 with padding (libsodium).
std::string base64Encode(std::string_view bytes);
bool base64Decode(std::string_view text, std::string& out);
std::string dataURL(std::string_view mime, std::string_view bytes);

}  // namespace nimbra
