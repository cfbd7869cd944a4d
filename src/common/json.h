// JSON helpers. Records decode by their JSON keys with missing keys at zero
// values (NIMBRA_RECORD); ordered_json where key order is a file format.
#pragma once
#include <nlohmann/json.hpp>

#include <string_view>

namespace nimbra {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Whether JSON text nests arrays and objects deeper than `limit`, found
// without parsing. Parsing is flat, but copies, dumps and comparisons of a
// parsed value recurse once per level: outside input is checked first.
bool jsonNestsDeeperThan(std::string_view text, int limit);
}  // namespace nimbra

// Declares to_json/from_json for a record; absent keys keep the default
// member values, a wrong-typed value throws (the bridge turns that into an
// error text).
#define NIMBRA_RECORD(Type, ...) NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Type, __VA_ARGS__)
