// Image generation through an OpenAI-compatible "/images/edits" relay, and
// the parallel download of product images as data URLs.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http_client.h"

namespace nimbra {

struct Cloud;
struct CloudAIConfig;

constexpr size_t kGenResponseMaxBytes = 32u << 20;  // 33,554,432 bytes
constexpr auto kGenTimeout = std::chrono::seconds(600);
constexpr auto kRefTimeout = std::chrono::seconds(180);
constexpr auto kProductImageTimeout = std::chrono::seconds(120);
// Downloads of one DownloadImagesAsDataURL call running at once.
constexpr size_t kDownloadWorkers = 16;
// Bytes one call holds at most: references of one generation (a product has
// a dozen images of a few MiB), and images of one DownloadImagesAsDataURL
// call. What would go beyond is skipped like a failed download.
constexpr size_t kRefsMaxTotalBytes = 128u << 20;
constexpr size_t kDownloadsMaxTotalBytes = 256u << 20;

// Bound operations.
// The generated image as "data:image/png;base64,...". Points are the page's
// business; nothing is retried here.
Result<std::string> GenerateImage(Cloud& cloud, const std::vector<std::string>& refs, const std::string& prompt);
// One data URL per URL, empty where the download failed; an error only when
// every download failed.
Result<std::vector<std::string>> DownloadImagesAsDataURL(const std::vector<std::string>& urls);

// The generation with its configuration and clients given: `refClient`
// fetches the references, `genClient` sends the request and fetches a
// returned image URL.
Result<std::string> generateImageWith(const CloudAIConfig& cfg, const std::vector<std::string>& refs,
                                      const std::string& prompt, const http::Client& refClient,
                                      const http::Client& genClient);

// The fields of a relay answer that generation reads: data[0].b64_json
// (kept with the "data:image/png;base64," prefix already in front),
// data[0].url and error.message. False, with everything empty, when the body
// is not valid JSON.
struct RelayAnswerFields {
    std::string image;
    bool hasImage = false;  // data[0].b64_json is a string (maybe empty)
    std::string url;
    std::string message;
};
bool readRelayAnswer(std::string_view body, RelayAnswerFields& out);

}  // namespace nimbra
