#include "store/config.h"
#include "store/title_rules.h"

#include <algorithm>
#include <cstdlib>

#include "platform/files.h"
#include "common/json_read.h"
#include "common/paths.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "common/settings.h"

namespace nimbra {

AppConfig AppConfig::defaults() {
    AppConfig c;
    c.BaseURL = settings::openAIBaseURL();
    c.ShopeeBase = settings::sellerOrigin();
    return c;
}

AppConfig zeroConfig() {
    AppConfig c;
    c.Model = c.Size = c.Quality = c.TitleModel = c.WatermarkPos = "";
    c.WatermarkImageOpacity = c.WatermarkTextOpacity = 0;
    c.TitleVocabEnabled = c.TitleTraditionalEnabled = c.ForbiddenEnabled = false;
    c.GenConcurrency = c.TitleConcurrency = 0;
    return c;
}

void to_json(json& j, const AppConfig& c) { j = json::parse(configToJson(c).dump()); }
void from_json(const json& j, AppConfig& c) { c = configFromJson(j, zeroConfig()); }

namespace {

const char* const kSecretKeys[] = {"openaiKey", "titleKey", "shopeeCookie"};

// The settings file is read leniently: a key of the wrong type keeps the value
// it had, like an absent one.
void take(const json& j, const char* key, std::string& field) { (void)jsonread::text(j, key, field); }
void take(const json& j, const char* key, bool& field) { (void)jsonread::boolean(j, key, field); }
void take(const json& j, const char* key, int& field) { (void)jsonread::integer(j, key, field); }

bool isProfileChar(char32_t c) {
    return c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= 0x4E00 && c <= 0x9FFF);
}

}  // namespace

ojson configToJson(const AppConfig& c) {
    ojson j;
    j["openaiKey"] = c.OpenAIKey;
    j["baseUrl"] = c.BaseURL;
    j["model"] = c.Model;
    j["size"] = c.Size;
    j["quality"] = c.Quality;
    j["ratio"] = c.Ratio;
    j["titleModel"] = c.TitleModel;
    j["titleKey"] = c.TitleKey;
    j["titleBaseUrl"] = c.TitleBaseURL;
    j["watermarkEnabled"] = c.WatermarkEnabled;
    j["watermarkText"] = c.WatermarkText;
    j["watermarkPos"] = c.WatermarkPos;
    j["watermarkImageOpacity"] = c.WatermarkImageOpacity;
    j["watermarkTextOpacity"] = c.WatermarkTextOpacity;
    j["watermarkImage"] = c.WatermarkImage;
    j["titleVocabEnabled"] = c.TitleVocabEnabled;
    j["titleVocab"] = c.TitleVocab;
    j["titleTraditionalEnabled"] = c.TitleTraditionalEnabled;
    j["forbiddenEnabled"] = c.ForbiddenEnabled;
    j["forbiddenWords"] = c.ForbiddenWords;
    j["shopeeBase"] = c.ShopeeBase;
    j["shopeeCookie"] = c.ShopeeCookie;
    j["proxy"] = c.Proxy;
    j["generatedDir"] = c.GeneratedDir;
    j["genConcurrency"] = c.GenConcurrency;
    j["titleConcurrency"] = c.TitleConcurrency;
    ojson meta = ojson::object();
    for (const auto& [k, v] : c.ShopeeMeta) meta[k] = v;  // std::map: ascending keys
    j["shopeeMeta"] = meta;
    return j;
}

json configForPage(const AppConfig& c) {
    json j = c;
    for (const char* k : kSecretKeys) j.erase(k);
    j.erase("shopeeMeta");
    j["hasOpenaiKey"] = !c.OpenAIKey.empty();
    j["hasTitleKey"] = !c.TitleKey.empty();
    j["hasShopeeCookie"] = !c.ShopeeCookie.empty();
    return j;
}

AppConfig configFromJson(const json& j, AppConfig c) {
    if (!j.is_object()) return c;
    take(j, "openaiKey", c.OpenAIKey);
    take(j, "baseUrl", c.BaseURL);
    take(j, "model", c.Model);
    take(j, "size", c.Size);
    take(j, "quality", c.Quality);
    take(j, "ratio", c.Ratio);
    take(j, "titleModel", c.TitleModel);
    take(j, "titleKey", c.TitleKey);
    take(j, "titleBaseUrl", c.TitleBaseURL);
    take(j, "watermarkEnabled", c.WatermarkEnabled);
    take(j, "watermarkText", c.WatermarkText);
    take(j, "watermarkPos", c.WatermarkPos);
    take(j, "watermarkImageOpacity", c.WatermarkImageOpacity);
    take(j, "watermarkTextOpacity", c.WatermarkTextOpacity);
    take(j, "watermarkImage", c.WatermarkImage);
    take(j, "titleVocabEnabled", c.TitleVocabEnabled);
    take(j, "titleVocab", c.TitleVocab);
    take(j, "titleTraditionalEnabled", c.TitleTraditionalEnabled);
    take(j, "forbiddenEnabled", c.ForbiddenEnabled);
    take(j, "forbiddenWords", c.ForbiddenWords);
    take(j, "shopeeBase", c.ShopeeBase);
    take(j, "shopeeCookie", c.ShopeeCookie);
    take(j, "proxy", c.Proxy);
    take(j, "generatedDir", c.GeneratedDir);
    take(j, "genConcurrency", c.GenConcurrency);
    take(j, "titleConcurrency", c.TitleConcurrency);
    auto it = j.find("shopeeMeta");
    if (it != j.end()) {
        c.ShopeeMeta.clear();
        if (it->is_object())
            for (auto& [k, v] : it->items())
                if (v.is_string()) c.ShopeeMeta[k] = v.get<std::string>();
    }
    return c;
}

std::string sanitizeProfile(std::string_view text) {
    auto t = trimSpace(text);
    if (t.empty()) return "default";
    std::string out;
    for (auto cp : utf8Decode(t)) out += isProfileChar(cp) ? utf8Encode(cp) : std::string("_");
    return out.empty() ? "default" : out;
}

std::string currentProfile(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); i++) {
        const auto& a = args[i];
        if (hasPrefix(a, "--profile=")) return sanitizeProfile(a.substr(10));
        if ((a == "--profile" || a == "-profile" || a == "-p") && i + 1 < args.size())
            return sanitizeProfile(args[i + 1]);
    }
    return "default";
}

fs::path profileDir(const std::string& profile) {
    if (profile.empty() || profile == "default") return platform::dataDir();
    return platform::dataDir() / pathFromUtf8(profile);
}

fs::path configPathForProfile(const std::string& profile) { return profileDir(profile) / "config.json"; }

fs::path webviewDataPath(const std::string& profile) {
    if (profile.empty() || profile == "default") return platform::cacheDir() / "webview";
    return platform::cacheDir() / pathFromUtf8(profile) / "webview";
}

std::string nextProfileName() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(platform::dataDir(), ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) names.push_back(pathToUtf8(it->path().filename()));
    for (int n = 2;; n++) {
        auto name = "店铺" + std::to_string(n);
        if (std::find(names.begin(), names.end(), name) == names.end()) return name;
    }
}

bool validProfileName(std::string_view name) {
    auto cps = utf8Decode(name);
    if (cps.empty() || cps.size() > 32) return false;
    if (utf8Encode(cps) != name) return false;  // not UTF-8 as sent
    return std::all_of(cps.begin(), cps.end(), isProfileChar);
}

std::vector<std::string> existingProfiles() {
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(platform::dataDir(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        auto name = pathToUtf8(it->path().filename());
        if (!it->is_directory(fec) || name == "default" || !validProfileName(name)) continue;
        auto t = fs::last_write_time(it->path() / "config.json", fec);
        if (!fec) found.emplace_back(t, name);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> out{"default"};
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

bool isLaunchedProfileName(const std::string& name) {
    std::string_view prefix = "店铺";
    if (!hasPrefix(name, prefix)) return false;
    std::string_view num = std::string_view(name).substr(prefix.size());
    if (num.empty() || num.size() > 9 || num[0] == '0') return false;
    for (char c : num)
        if (c < '0' || c > '9') return false;
    return std::stol(std::string(num)) >= 2;
}

fs::path profileLockPath(const std::string& profile) { return profileDir(profile) / "instance.lock"; }

AppConfig loadConfig(const fs::path& path) {
    AppConfig c = AppConfig::defaults();
    if (auto data = readFile(path, 64u << 20); data.ok()) {
        auto j = json::parse(*data, nullptr, false);
        if (!j.is_discarded()) c = configFromJson(j, c);
        for (auto* field : {&c.OpenAIKey, &c.TitleKey, &c.ShopeeCookie}) {
            if (field->empty()) continue;
            if (auto plain = platform::unprotect(*field); plain.ok()) *field = *plain;
        }
    }
    // Origins stored blank follow the default of the running build.
    if (isBlank(c.BaseURL)) c.BaseURL = settings::openAIBaseURL();
    if (isBlank(c.ShopeeBase)) c.ShopeeBase = settings::sellerOrigin();
    auto rules = loadTitleRules();
    if (isBlank(c.TitleVocab)) c.TitleVocab = rules.ok() ? rules->TaiwanVocabulary : "";
    if (isBlank(c.ForbiddenWords)) c.ForbiddenWords = rules.ok() ? rules->ForbiddenWords : "";
    return c;
}

AppConfig normalizeConfig(AppConfig c) {
    auto orDefault = [](std::string& v, const std::string& d) {
        if (isBlank(v)) v = d;
    };
    orDefault(c.BaseURL, settings::openAIBaseURL());
    orDefault(c.Model, "gpt-image-2");
    orDefault(c.Size, "1024x1024");
    orDefault(c.Quality, "auto");
    orDefault(c.TitleModel, "gpt-4o-mini");
    orDefault(c.ShopeeBase, settings::sellerOrigin());
    for (auto* f : {&c.OpenAIKey, &c.TitleKey, &c.WatermarkText, &c.Proxy, &c.GeneratedDir}) *f = trimSpace(*f);
    c.TitleBaseURL = trimSlashes(trimSpace(c.TitleBaseURL));
    orDefault(c.WatermarkPos, "fill");
    if (c.WatermarkImageOpacity < 0 || c.WatermarkImageOpacity > 100) c.WatermarkImageOpacity = 100;
    if (c.WatermarkTextOpacity < 0 || c.WatermarkTextOpacity > 100) c.WatermarkTextOpacity = 10;
    if (c.GenConcurrency < 1 || c.GenConcurrency > 500) c.GenConcurrency = 25;
    if (c.TitleConcurrency < 1 || c.TitleConcurrency > 30) c.TitleConcurrency = 25;
    return c;
}

Result<std::string> encodeConfigFile(const AppConfig& c) {
    auto j = configToJson(c);
    // An origin equal to the default is stored blank: it was never the
    // seller's choice, and a later run (another build, or the demo on new
    // ports) must get its own default instead of this one.
    if (c.BaseURL == settings::openAIBaseURL()) j["baseUrl"] = "";
    if (c.ShopeeBase == settings::sellerOrigin()) j["shopeeBase"] = "";
    for (auto* key : kSecretKeys) {
        auto v = j[key].get<std::string>();
        if (v.empty()) continue;
        NIMBRA_TRY(prot, platform::protect(v));
        j[key] = prot;
    }
    return j.dump(2);
}

Status writeConfigFile(const fs::path& path, const AppConfig& c) {
    NIMBRA_CHECK(makePrivateDirs(path.parent_path()));
    NIMBRA_TRY(data, encodeConfigFile(c));
    return writeFileAtomic(path, data);
}

// ---- the settings store ---------------------------------------------------

Settings::Settings(std::string profile) : profile_(std::move(profile)) {
    inheritFromDefaultIfMissing();
    config_ = loadConfig(configPathForProfile(profile_));
    if (makePrivateDirs(profileDir(profile_)).ok()) inUse_ = platform::FileLock::tryAcquire(profileLockPath(profile_));
}

AppConfig Settings::snapshot() const {
    std::lock_guard lk(mu_);
    return config_;
}

Status Settings::replace(AppConfig cfg) {
    auto n = normalizeConfig(std::move(cfg));
    // The lock stays held through the write so two saves never interleave;
    // the settings in memory change even when the file cannot be written.
    std::lock_guard lk(mu_);
    config_ = n;
    return writeConfigFile(configPathForProfile(profile_), n);
}

Status Settings::SaveConfig(const json& fields) {
    if (!fields.is_null() && !fields.is_object()) return Error("设置必须是一个对象");
    std::lock_guard lk(mu_);
    config_ = normalizeConfig(fields.is_object() ? configFromJson(fields, config_) : config_);
    return writeConfigFile(configPathForProfile(profile_), config_);
}

void Settings::inheritFromDefaultIfMissing() {
    if (profile_.empty() || profile_ == "default") return;
    auto path = configPathForProfile(profile_);
    std::error_code ec;
    if (fs::exists(path, ec) || ec) {
        if (!ec) return;
    }
    auto data = readFile(configPathForProfile("default"), 64u << 20);
    if (!data.ok()) return;
    if (!makePrivateDirs(path.parent_path()).ok()) return;
    (void)writeFileAtomic(path, *data);
}

Status Settings::LaunchNewInstance(const std::string& wanted) {
    std::string name = trimSpace(wanted);
    if (name.empty()) {
        name = nextProfileName();
    } else {
        if (!validProfileName(name)) return Error("店铺名只能用中文、英文字母、数字、- 和 _，最多 32 个字");
        if (name == ProfileName()) return err("店铺「{}」就是当前窗口", name);
    }
    fs::path exe;
    if (const char* cmd = std::getenv("NIMBRA_LAUNCH_COMMAND"); cmd && *cmd) {
        exe = pathFromUtf8(cmd);
    } else {
        NIMBRA_TRY(self, platform::executablePath());
        exe = self;
    }
    std::error_code ec;
    if (!fs::exists(configPathForProfile(name), ec)) (void)writeConfigFile(configPathForProfile(name), snapshot());
    return platform::startDetached(exe, {"--profile=" + name}, exe.parent_path());
}

int Settings::ClearMultiOpenData(bool removeImages) {
    std::string self = profile_.empty() ? "default" : profile_;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& base : {platform::dataDir(), platform::cacheDir()})
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code ec2;
            auto name = pathToUtf8(it->path().filename());
            if (it->is_directory(ec2) && isLaunchedProfileName(name) && name != self &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }

    int count = 0;
    auto removed = [&](const fs::path& p) {
        std::error_code rec;
        fs::remove_all(p, rec);
        return !rec && !fs::exists(p, rec);
    };
    for (const auto& name : names) {
        fs::path data = platform::dataDir() / pathFromUtf8(name), cache = platform::cacheDir() / pathFromUtf8(name);
        // A running program holds its profile's lock; held here, it also
        // keeps a starting program out until the folder is gone.
        std::error_code lec;
        platform::FileLock lock;
        if (fs::is_directory(data, lec)) {
            lock = platform::FileLock::tryAcquire(profileLockPath(name));
            if (!lock.held()) continue;
        }
        if (fs::is_directory(cache, lec) && removed(cache)) count++;
        if (!fs::is_directory(data, lec)) continue;
        if (removeImages) {
            if (removed(data)) count++;
            continue;
        }
        // Paid work stays: the generated images and the progress files.
        bool all = true;
        std::vector<fs::path> rest;
        for (fs::directory_iterator it(data, lec), end; !lec && it != end; it.increment(lec)) {
            auto f = pathToUtf8(it->path().filename());
            if (f == "generated" || f == "replstate.json" || f == "state.json" || f == "instance.lock") continue;
            rest.push_back(it->path());
        }
        for (const auto& p : rest) all = removed(p) && all;
        bool keep = fs::exists(data / "generated", lec) || fs::exists(data / "replstate.json", lec) ||
                    fs::exists(data / "state.json", lec);
        if (!keep) all = removed(data) && all;
        if (all && (!rest.empty() || !keep)) count++;
    }
    return count;
}

}  // namespace nimbra
