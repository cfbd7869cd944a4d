// Generated images and replacement progress on disk, per profile.
//
// Every generated image is a file in the generated-image folder named after
// the product id (sanitizeID): "<stem>.<ext>" for a cover, "<stem>_<k>.<ext>"
// for image k of a set. Per-product progress lives in "replstate.json" in the
// profile folder; "state.json" in the generated-image folder is an older
// progress file that is read, never written.
//
// Nothing is held in memory: every call works on the files. Image files are
// replaced atomically and a new image is in place before the product's files
// with other extensions are removed. Every read-change-write of the progress
// file runs under one process-wide lock.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nimbra {

namespace fs = std::filesystem;
class App;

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
};
void to_json(json& j, const ReplaceStateEntry& e);
void from_json(const json& j, ReplaceStateEntry& e);

// Product id -> file-name stem: ASCII letters and digits only, "_" when none.
std::string sanitizeID(std::string_view id);

struct DecodedImage {
    std::string bytes;
    std::string ext;  // "png", "jpg" or "webp"
};
// Decodes a data URL (or bare base64); the extension comes from its header.
Result<DecodedImage> dataURLToBytes(std::string_view url);

struct SuiteImage {
    std::string bytes;
    std::string subtype;  // "png", "jpeg" or "webp"
    bool found = false;
};
// Reads "<stem>_<index>" with the first image extension that reads.
SuiteImage readSuiteImage(const fs::path& folder, const std::string& stem, int index);

// The progress file as a sorted map, written with two-space indentation.
// Exposed for tests and benchmarks.
std::string encodeProgressFile(const std::vector<std::pair<std::string, ProductProgress>>& sorted);

// One profile's store. Cheap to build; callers build one per operation from
// the current settings (the generated-image folder is a setting).
class ResultStore {
public:
    ResultStore(fs::path profileFolder, std::string generatedDirSetting);

    const fs::path& generatedDir() const { return generatedDir_; }
    const fs::path& statePath() const { return statePath_; }
    fs::path legacyStatePath() const { return generatedDir_ / "state.json"; }

    Status saveGeneratedImage(const std::string& id, std::string_view url) const;
    Status saveGeneratedImageSet(const std::string& id, const std::vector<std::string>& urls) const;
    Result<std::string> loadGeneratedImage(const std::string& id) const;
    Result<std::vector<std::string>> loadGeneratedImageSet(const std::string& id, int n) const;
    Status saveReplaceState(const std::string& id, const std::string& coverURL, bool replaced,
                            const std::string& origCover) const;
    Status saveReplaceStates(const std::vector<ReplaceStateEntry>& entries) const;
    std::vector<ProductProgress> loadProgress() const;
    Result<int> clearGeneratedCache() const;
    Status setGeneratedCount(const std::string& id, int n) const;

private:
    fs::path profileFolder_;
    fs::path generatedDir_;
    fs::path statePath_;
};

// The store of the App's profile with its current settings.
ResultStore resultStore(const App& app);

// The stored cover of a product as a data URL ("未找到该商品的生成图" when
// there is none). What the in-page upload reads covers back with.
Result<std::string> loadGeneratedImage(const App& app, const std::string& id);

}  // namespace nimbra
