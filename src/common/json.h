// JSON helpers. Records decode by their JSON keys with missing keys at zero
// values (NIMBRA_RECORD); ordered_json where key order is a file format.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <string_view>

namespace nimbra {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// JSON text an operation encoded itself (a large answer written straight
// from its source); the bridge passes it to the page unparsed. It must be
// one valid JSON value.
struct RawJson {
    std::string text;
};

// Appends s as a JSON string, as json::dump does (UTF-8 kept, invalid
// sequences replaced).
void appendJsonString(std::string& out, std::string_view s);

// Whether JSON text nests arrays and objects deeper than `limit`, found
// without parsing. Parsing is flat, but copies, dumps and comparisons of a
// parsed value recurse once per level: outside input is checked first.
bool jsonNestsDeeperThan(std::string_view text, int limit);
}  // namespace nimbra

// Declares to_json/from_json for a record; absent keys keep the default
// member values, a wrong-typed value throws (the bridge turns that into an
// error text).
#define NIMBRA_RECORD(Type, ...) NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Type, __VA_ARGS__)
