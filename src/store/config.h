// Profiles, their folders, and the per-profile settings file "config.json".
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/platform.h"

namespace nimbra {

namespace fs = std::filesystem;

struct AppConfig {
    std::string OpenAIKey;
    std::string BaseURL;
    std::string Model = "gpt-image-2";
    std::string Size = "1024x1024";
    std::string Quality = "auto";
    std::string Ratio;
    std::string TitleModel = "gpt-4o-mini";
    std::string TitleKey;
    std::string TitleBaseURL;
    bool WatermarkEnabled = false;
    std::string WatermarkText;
    std::string WatermarkPos = "fill";
    int WatermarkImageOpacity = 100;
    int WatermarkTextOpacity = 10;
    std::string WatermarkImage;
    bool TitleVocabEnabled = true;
    std::string TitleVocab;
    bool TitleTraditionalEnabled = true;  // Taiwan traditional characters after the vocabulary
    bool ForbiddenEnabled = true;
    std::string ForbiddenWords;
    std::string ShopeeBase;
    std::string ShopeeCookie;
    std::string Proxy;
    std::string GeneratedDir;
    int GenConcurrency = 25;
    int TitleConcurrency = 25;
    std::map<std::string, std::string> ShopeeMeta;

    // Defaults with the build-time origins filled in.
    static AppConfig defaults();
    bool operator==(const AppConfig&) const = default;
};

// Zero values everywhere: what the bridge starts from when decoding a record
// (keys the page leaves out are zero, normalisation fills the defaults).
AppConfig zeroConfig();
void to_json(json& j, const AppConfig& c);
void from_json(const json& j, AppConfig& c);

// JSON in file/bridge key order, secrets as given (plain).
ojson configToJson(const AppConfig& c);
// Decodes over `base`: present keys replace, unknown keys ignored, a key of
// the wrong type keeps the base value.
AppConfig configFromJson(const json& j, AppConfig base);
// The settings as the page gets them: the secrets stay in the backend.
// "openaiKey", "titleKey", "shopeeCookie" and "shopeeMeta" are left out
// (a save without them keeps them), and "hasOpenaiKey", "hasTitleKey" and
// "hasShopeeCookie" say whether one is kept.
json configForPage(const AppConfig& c);

// Profiles and folders.
std::string currentProfile(const std::vector<std::string>& argsAfterProgram);
std::string sanitizeProfile(std::string_view text);
fs::path profileDir(const std::string& profile);
fs::path configPathForProfile(const std::string& profile);
fs::path webviewDataPath(const std::string& profile);
std::string nextProfileName();
// A name a seller may give a shop: 1 to 32 characters, each a letter, a
// digit, '-', '_' or a CJK ideograph (the characters sanitizeProfile keeps).
bool validProfileName(std::string_view name);
// The profiles that exist: "default" and every folder of the data folder
// holding a settings file under a valid name, most recently saved first.
std::vector<std::string> existingProfiles();
// True for the names nextProfileName gives: "店铺" and a number from 2 on.
bool isLaunchedProfileName(const std::string& name);
// The file a running program keeps locked inside its profile folder.
fs::path profileLockPath(const std::string& profile);

AppConfig loadConfig(const fs::path& path);
AppConfig normalizeConfig(AppConfig c);
// Serialises with the secrets protected; two-space indent, no final newline.
Result<std::string> encodeConfigFile(const AppConfig& c);
Status writeConfigFile(const fs::path& path, const AppConfig& c);

// The settings store of one profile: the profile name and its "config.json",
// kept in memory behind one lock. Units take a snapshot per operation.
class Settings {
public:
    explicit Settings(std::string profile);  // loads, inheriting the default profile's file when missing
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const std::string& profile() const { return profile_; }
    fs::path profileFolder() const { return profileDir(profile_); }
    AppConfig snapshot() const;

    // Bound operations.
    AppConfig LoadConfig() const { return snapshot(); }
    // Changes only the fields present in `fields` (a field sent empty is
    // saved empty); the rest of the stored settings stay as they are.
    Status SaveConfig(const json& fields);
    // Replaces the whole record (program code, tests).
    Status replace(AppConfig cfg);
    std::string ProfileName() const { return profile_.empty() ? "default" : profile_; }
    // Starts another copy of the program under the profile `name` (empty:
    // the next free "店铺N", with this profile's settings). A new profile
    // starts from this one's settings; an existing one keeps its own.
    // NIMBRA_LAUNCH_COMMAND names a program started in place of this one.
    Status LaunchNewInstance(const std::string& name = "");
    // existingProfiles(), for the page's list of recent shops.
    std::vector<std::string> ListProfiles() const { return existingProfiles(); }
    // Removes the profiles LaunchNewInstance made ("店铺2", "店铺3", ...),
    // except this one and any whose program runs; their generated images
    // and progress file stay unless removeImages. Returns how many folders
    // were cleared.
    int ClearMultiOpenData(bool removeImages = false);

private:
    void inheritFromDefaultIfMissing();

    std::string profile_;
    mutable std::mutex mu_;  // held through a save so two saves never interleave
    AppConfig config_;
    // Held while this profile's program runs, so another instance's clean-up
    // leaves the profile alone.
    platform::FileLock inUse_;
};

}  // namespace nimbra
