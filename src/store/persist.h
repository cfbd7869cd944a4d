// Generated images and replacement progress on disk, per profile.
//
// Every generated image is a file in the generated-image folder named after
// the product id (sanitizeID): "<stem>.<ext>" for a cover, "<stem>_<k>.<ext>"
// for image k of a set. Per-product progress lives in "replstate.json" in the
// profile folder; "state.json" in the generated-image folder is an older
// progress file that is read, never written.
//
// The title tab's work lives in "titlestate.json" in the profile folder: per
// product id the title the model made (or its failure) as the seller left it.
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
#include "store/progress_file.h"
#include "workbook/xlsx.h"

namespace nimbra {

namespace fs = std::filesystem;
class Settings;

// A stored image larger than this is not read back (generation answers are
// capped at 32 MiB of base64, so a real one stays far below).
constexpr size_t kStoredImageMaxBytes = 64u << 20;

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
// Reads "<stem>_<index>" with the first image extension that reads (one
// above kStoredImageMaxBytes does not).
SuiteImage readSuiteImage(const fs::path& folder, const std::string& stem, int index);

// One product's title work. Decoded strictly as a bridge argument (a wrong
// type throws std::invalid_argument); read leniently from the file.
struct TitleState {
    std::string ID;
    std::string Status;  // "done" or "failed"; a save with anything else forgets the product
    std::string Title;   // as the seller left it
    std::string Model;   // as the model's clean-up gave it
    std::vector<std::string> Stripped;
    std::string Error;
    bool Rejected = false;
    bool operator==(const TitleState&) const = default;
};
void to_json(json& j, const TitleState& t);
void from_json(const json& j, TitleState& t);

// A title state file larger than this is not read (nor overwritten).
constexpr size_t kTitleStateMaxBytes = 64u << 20;

// One profile's store. Cheap to build; callers build one per operation from
// the current settings (the generated-image folder is a setting).
class ResultStore {
public:
    ResultStore(fs::path profileFolder, std::string generatedDirSetting);

    const fs::path& generatedDir() const { return generatedDir_; }
    const fs::path& statePath() const { return statePath_; }
    fs::path titleStatePath() const { return profileFolder_ / "titlestate.json"; }
    fs::path legacyStatePath() const { return generatedDir_ / "state.json"; }

    Status saveGeneratedImage(const std::string& id, std::string_view url) const;
    Status saveGeneratedImageSet(const std::string& id, const std::vector<std::string>& urls) const;
    Result<std::string> loadGeneratedImage(const std::string& id) const;
    Result<std::vector<std::string>> loadGeneratedImageSet(const std::string& id, int n) const;
    Status saveReplaceState(const std::string& id, const std::string& coverURL, bool replaced,
                            const std::string& origCover) const;
    Status saveReplaceStates(const std::vector<ReplaceStateEntry>& entries) const;
    // Review decisions, merged into the products' records under the lock.
    Status saveReviewDecisions(const std::vector<ReviewDecision>& decisions) const;
    std::vector<ProductProgress> loadProgress() const;
    Result<int> clearGeneratedCache() const;
    // Title work merged by product id under its own lock; a damaged file is
    // kept beside the new one as "titlestate.json.corrupt".
    Status saveTitleStates(const std::vector<TitleState>& states) const;
    // The stored title work; a missing, unreadable or damaged file reads as none.
    std::vector<TitleState> loadTitleStates() const;
    // Every change the store knows per product: replaced covers and images,
    // adopted titles (done, not rejected, not blank).
    KnownChanges knownChanges() const;
    Status setGeneratedCount(const std::string& id, int n) const;

private:
    fs::path profileFolder_;
    fs::path generatedDir_;
    fs::path statePath_;
};

// The store of a profile with its current settings (the generated-image
// folder is a setting, so a store is built per operation).
ResultStore resultStore(const Settings& settings);

// A list of data URLs from the page; null entries are failed slots. Throws
// std::invalid_argument (a bridge argument error) for anything else.
std::vector<std::string> urlList(const json& j);

}  // namespace nimbra
