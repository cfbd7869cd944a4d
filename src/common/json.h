// JSON helpers. Records decode by their JSON keys with missing keys at zero
// values (NIMBRA_RECORD); ordered_json where key order is a file format.
#pragma once
#include <nlohmann/json.hpp>

namespace nimbra {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
}  // namespace nimbra

// Declares to_json/from_json for a record; absent keys keep the default
// member values, a wrong-typed value throws (the bridge turns that into an
// error text).
#define NIMBRA_RECORD(Type, ...) NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Type, __VA_ARGS__)
