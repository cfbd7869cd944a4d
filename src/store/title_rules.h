// The built-in title-rules document: the modes and their prompts, the
// mainland-to-Taiwan vocabulary and the forbidden words. The settings take
// their defaults from it; the title step drives the model with it.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nimbra {

struct TitleModePrompt {
    std::string DisplayName;
    std::string ClientHint;
    bool Recommended = false;
    std::string SystemPrompt;
    std::string UserPrompt;  // with "{{…}}" placeholders
    std::vector<std::string> Examples;
};

struct TitleRules {
    std::map<std::string, TitleModePrompt> ModePrompts;
    std::vector<std::string> PromptOrder;
    std::string TaiwanVocabulary;  // one "left | right" per line
    std::string ForbiddenWords;    // one word per line
};

// The built-in document, parsed on first use and kept; a failed parse is
// not kept. The error is the parser's text.
Result<TitleRules> loadTitleRules();
// Parses a title-rules document: absent or null keys stay empty, a value of
// the wrong type is an error.
Result<TitleRules> parseTitleRules(std::string_view text);

}  // namespace nimbra
