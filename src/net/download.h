// The capped download of a generated or reference image.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/http_client.h"

namespace nimbra {

constexpr size_t kDownloadMaxBytes = 30u << 20;  // 31,457,280 bytes
struct Downloaded {
    std::string body;         // at most kDownloadMaxBytes; longer bodies are cut
    std::string contentType;  // the response's Content-Type, empty when absent
};
// GET with the caller's client. A status outside 200-299 is "HTTP <code>";
// transport errors come back unchanged.
Result<Downloaded> download(const std::string& url, const http::Client& client);

// "png", "webp" or "jpg" (everything else) from a Content-Type value.
std::string extFromContentType(std::string_view contentType);

}  // namespace nimbra
