// Small helpers several units share: the program's file dialogs, image type
// sniffing, the capped download, UUIDs and path names.
#pragma once
#include <string>

#include "common/result.h"
#include "proxy.h"

namespace nimbra {

std::string defaultDialogDir();
// Each returns the chosen path, empty when the user cancelled.
Result<std::string> openFileDialog();
Result<std::string> saveFileDialog(const std::string& defaultName);
Result<std::string> openImageDialog();
Result<std::string> pickFolderDialog(const std::string& title);

}  // namespace nimbra
