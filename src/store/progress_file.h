// The progress file "replstate.json" (and the older "state.json"): its
// records and its format. A shop's file holds tens of thousands of records
// and is read on every save, so it is read by a direct one-pass parser and
// written by a direct encoder, both without a JSON tree.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "store/state_file.h"

namespace nimbra {

namespace fs = std::filesystem;

// One product's record in the progress file (and in LoadProgress's result).
struct ProductProgress {
    std::string ID;
    std::string ResultURL;
    std::string CoverURL;
    bool Replaced = false;
    std::string OrigCover;
    bool Generated = false;  // only set in LoadProgress's result
    int GeneratedCount = 0;  // left out of the JSON when 0
    std::vector<std::string> NewImages;  // left out of the JSON when empty
    // Review decisions ("accepted", "rejected", "" = not reviewed) and the set
    // slots' URLs before replacement; each left out of the JSON when empty so
    // files of records never reviewed keep their old shape.
    std::string Review;
    std::vector<std::string> SlotReview;
    std::vector<std::string> OrigImages;
    bool operator==(const ProductProgress&) const = default;
};
void to_json(json& j, const ProductProgress& p);
// Lenient: a member of the wrong type keeps its zero value.
void from_json(const json& j, ProductProgress& p);

// Argument of SaveReplaceStates. NewImages is unset when the member is absent
// (or null): the stored list is then kept. An empty list clears it.
struct ReplaceStateEntry {
    std::string ID;
    std::string CoverURL;
    bool Replaced = false;
    std::string OrigCover;
    std::optional<std::vector<std::string>> NewImages;
    std::optional<std::vector<std::string>> OrigImages;  // kept when absent, like NewImages
};
void to_json(json& j, const ReplaceStateEntry& e);
void from_json(const json& j, ReplaceStateEntry& e);

// Argument of SaveReviewDecisions: an absent member keeps the stored value.
struct ReviewDecision {
    std::string ID;
    std::optional<std::string> Review;
    std::optional<std::vector<std::string>> SlotReview;
};
void from_json(const json& j, ReviewDecision& d);

// "accepted", "rejected" or "" (anything else reads as not reviewed).
std::string normalizeReview(std::string_view v);

using ProgressMap = std::map<std::string, ProductProgress>;
using ProgressHashMap = std::unordered_map<std::string, ProductProgress>;

// A progress file larger than this is not read (nor overwritten): a shop's
// progress takes a few MiB at most.
constexpr size_t kProgressFileMaxBytes = 256u << 20;

template <class Map>
using LoadedProgress = LoadedFile<Map>;

// Records of a progress file. A record that is not an object is skipped; a
// member of the wrong type keeps its zero value. Map is ProgressMap or
// ProgressHashMap.
template <class Map>
LoadedProgress<Map> readProgressFile(const fs::path& path);
// The same on a file's bytes (state Read or Corrupt).
template <class Map>
LoadedProgress<Map> parseProgressFile(std::string data);

// The file's text: a map sorted by id, two-space indentation.
std::string encodeProgressMap(const ProgressMap& m);

}  // namespace nimbra
