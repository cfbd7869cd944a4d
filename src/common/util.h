// Small pure helpers several units share: image type sniffing, UUIDs and
// path names.
#pragma once
#include <string>
#include <string_view>

namespace nimbra {

// MIME type from an image's first bytes; "image/png" when nothing matches.
std::string sniffImageMime(std::string_view bytes);

// Random version-4 UUID, lower-case 8-4-4-4-12.
std::string newUUID();

// Last path element ("/" or "\" separated) without its extension.
std::string baseName(std::string_view path);

}  // namespace nimbra
