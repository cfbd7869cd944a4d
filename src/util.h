// Small helpers several units share: the program's file dialogs, image type
// sniffing, the capped download, UUIDs and path names.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http_client.h"

namespace nimbra {

// Desktop under the home folder when it exists, else the home folder; empty
// when there is no home folder.
std::string defaultDialogDir();
// Each returns the chosen path, empty when the user cancelled.
Result<std::string> openFileDialog();
Result<std::string> saveFileDialog(const std::string& defaultName);
Result<std::string> openImageDialog();
Result<std::string> pickFolderDialog(const std::string& title);

// Bound operations (also callable directly).
// Data URL of the chosen watermark image; empty when cancelled.
Result<std::string> OpenWatermarkImage();
// The chosen folder for generated images; stores nothing.
Result<std::string> PickGeneratedDir();

constexpr size_t kWatermarkMaxBytes = 8u << 20;  // 8 MiB, inclusive
// Reads a watermark file into a data URL with the size bound applied.
Result<std::string> watermarkDataURL(const std::filesystem::path& path);

// MIME type from an image's first bytes; "image/png" when nothing matches.
std::string sniffImageMime(std::string_view bytes);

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

// Random version-4 UUID, lower-case 8-4-4-4-12.
std::string newUUID();

// Last path element ("/" or "\" separated) without its extension.
std::string baseName(std::string_view path);

}  // namespace nimbra
