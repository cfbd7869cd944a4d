// The one way records are read from JSON: each reader takes one member by its
// key, leaves the target as it is when the member is absent or null, and
// returns an error that names the field ("relays[0].apiKey") when the member
// has the wrong type. Callers decide what a wrong type means: the cloud unit
// refuses the answer, the settings file keeps the value it had.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nimbra::jsonread {

// "\"<field>\" 应为<kind>"
Error wrongType(std::string_view field, std::string_view kind);

// The member, or null when absent or null.
const json* member(const json& obj, const char* key);

// `path` is the prefix of the field names in errors ("relays[0].").
Status text(const json& obj, const char* key, std::string& out, std::string_view path = {});
Status boolean(const json& obj, const char* key, bool& out, std::string_view path = {});
// Integers in the int range; a float with an integral value counts.
Status integer(const json& obj, const char* key, int& out, std::string_view path = {});
Status number(const json& obj, const char* key, double& out, std::string_view path = {});
// A list of texts; null entries read as empty texts.
Status texts(const json& obj, const char* key, std::vector<std::string>& out, std::string_view path = {});

// For records decoded from bridge arguments: a wrong type throws
// std::invalid_argument with the field's error, which the bridge reports as
// the call's error.
void orThrow(const Status& st);

// The same readers for records decoded by from_json: absent or null keys
// leave the zero value, a wrong type throws (the bridge reports the text).
inline void field(const json& j, const char* key, std::string& dst) { orThrow(text(j, key, dst)); }
inline void field(const json& j, const char* key, bool& dst) { orThrow(boolean(j, key, dst)); }
inline void field(const json& j, const char* key, int& dst) { orThrow(integer(j, key, dst)); }
inline void field(const json& j, const char* key, std::vector<std::string>& dst) { orThrow(texts(j, key, dst)); }

}  // namespace nimbra::jsonread

namespace nimbra {

// Answers of outside services (relays, the seller centre) are small records.
// A capped body can still expand into a DOM many times its size (8 MiB of
// "[" is half a GiB), so text nesting deeper than kAnswerMaxDepth or holding
// more than kAnswerMaxValues values is refused before it is parsed. Brackets
// and commas are counted outside strings.
constexpr int kAnswerMaxDepth = 64;
constexpr size_t kAnswerMaxValues = 100000;
enum class AnswerShape { Ok, TooDeep, TooMany };
AnswerShape answerShape(std::string_view text);
// The parsed answer; discarded when it does not parse or its shape is refused.
json parseAnswer(std::string_view text);

// A text from outside as shown to the page: valid UTF-8 (invalid bytes become
// U+FFFD), at most `maxBytes` bytes cut on a character boundary, then "…".
constexpr size_t kShownTextMaxBytes = 300;
std::string shownText(std::string_view s, size_t maxBytes = kShownTextMaxBytes);

}  // namespace nimbra
