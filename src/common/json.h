// JSON helpers; ordered_json where key order is a file format.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbra {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// JSON text an operation encoded itself (a large answer written straight
// from its source); the bridge passes it to the page unparsed. It must be
// one valid JSON value.
struct RawJson {
    std::string text;
};

// A value as text: a string as it is, null as "", anything else as compact
// JSON (invalid UTF-8 replaced).
std::string jsonText(const json& v);

// Appends s as a JSON string, as json::dump does (UTF-8 kept, invalid
// sequences replaced).
void appendJsonString(std::string& out, std::string_view s);

// Whether JSON text nests arrays and objects deeper than `limit`, found
// without parsing. Parsing is flat, but copies, dumps and comparisons of a
// parsed value recurse once per level: outside input is checked first.
bool jsonNestsDeeperThan(std::string_view text, int limit);
}  // namespace nimbra
