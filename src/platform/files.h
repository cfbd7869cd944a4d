// File helpers. Every state file is written atomically: temp file in the same
// folder, flush, rename, folder flush; a crash leaves the old or the new file.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace nimbra {

namespace fs = std::filesystem;

// mode applies to the new file (0600 for private files).
Status writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0600);
Result<std::string> readFile(const fs::path& path, size_t maxBytes = SIZE_MAX);
// Creates the folder and its missing parents with owner-only access.
Status makePrivateDirs(const fs::path& dir);
std::string errnoText(int e);

}  // namespace nimbra
