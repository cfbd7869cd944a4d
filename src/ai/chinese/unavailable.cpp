// Builds without OpenCC (Windows, until its dictionaries are built there):
// the traditional-character step fails with a message the page shows, and
// search keys are used as they are (no cross-form matching).
#include "ai/title.h"

namespace nimbra {

Result<std::string> toTaiwanTraditional(std::string_view) { return Error("繁体转换不可用"); }

Result<std::vector<std::string>> FoldSearchTexts(const std::vector<std::string>& texts) { return texts; }

}  // namespace nimbra
