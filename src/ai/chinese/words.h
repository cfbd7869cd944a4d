// How the title step and the search use a simplified/traditional converter,
// the same whichever converter the build has.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

using ConvertText = std::function<std::string(const std::string&)>;

// Runs of non-space characters that hold a simplified-only character go
// through `convert`; the rest stays as it is. `forms` gives the traditional
// forms the character table has for one character (none when unmapped).
std::string convertSimplifiedWords(std::string_view text, const ConvertText& convert,
                                   const std::function<std::vector<std::string>(const std::string&)>& forms);

// Each text through `convert`, except those without a non-ASCII character.
std::vector<std::string> foldTexts(const std::vector<std::string>& texts, const ConvertText& convert);

}  // namespace nimbra
