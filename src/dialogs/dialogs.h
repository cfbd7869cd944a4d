// The program's file and folder dialogs (titles, filters, start folder) over
// the platform's native dialog, and the operations that pick a watermark
// image or the folder for generated images.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.h"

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

}  // namespace nimbra
