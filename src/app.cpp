#include "app.h"

#include "common/files.h"
#include "common/strings.h"
#include "platform/platform.h"

namespace nimbra {

namespace {
std::vector<OpsModule::Fn>& modules() {
    static std::vector<OpsModule::Fn> m;
    return m;
}
std::vector<StartupJob::Fn>& jobs() {
    static std::vector<StartupJob::Fn> j;
    return j;
}
}  // namespace

OpsModule::OpsModule(Fn fn) { modules().push_back(fn); }
StartupJob::StartupJob(Fn fn) { jobs().push_back(fn); }

App::App(std::string profile) : profile_(std::move(profile)) {
    inheritFromDefaultIfMissing();
    config_ = loadConfig(configPathForProfile(profile_));
}

void App::startup(WindowContext c) {
    {
        std::lock_guard lk(ctxMu);
        ctx = std::make_shared<WindowContext>(std::move(c));
    }
    for (auto fn : jobs()) fn(*this);
}

void App::quit() {
    std::shared_ptr<WindowContext> c;
    {
        std::lock_guard lk(ctxMu);
        c = ctx;
    }
    if (c && c->quit) c->quit();
}

AppConfig App::configSnapshot() const {
    std::lock_guard lk(configMu);
    return config_;
}

Status App::SaveConfig(AppConfig cfg) {
    auto n = normalizeConfig(std::move(cfg));
    // The lock stays held through the write so two saves never interleave.
    std::lock_guard lk(configMu);
    config_ = n;
    return writeConfigFile(configPathForProfile(profile_), n);
}

void App::inheritFromDefaultIfMissing() {
    if (profile_.empty() || profile_ == "default") return;
    auto path = configPathForProfile(profile_);
    std::error_code ec;
    if (fs::exists(path, ec) || ec) {
        if (!ec) return;
    }
    auto data = readFile(configPathForProfile("default"), 64u << 20);
    if (!data.ok()) return;
    if (!makePrivateDirs(path.parent_path()).ok()) return;
    (void)writeFileAtomic(path, *data, 0600);
}

Status App::LaunchNewInstance() {
    NIMBRA_TRY(exe, platform::executablePath());
    auto name = nextProfileName();
    (void)writeConfigFile(configPathForProfile(name), configSnapshot());
    return platform::startDetached(exe, {"--profile=" + name}, exe.parent_path());
}

int App::ClearMultiOpenData() {
    int count = 0;
    for (const auto& base : {platform::dataDir(), platform::cacheDir()}) {
        std::error_code ec;
        std::vector<fs::path> victims;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code ec2;
            if (it->is_directory(ec2) && hasPrefix(it->path().filename().string(), "店铺"))
                victims.push_back(it->path());
        }
        for (auto& v : victims) {
            std::error_code rec;
            fs::remove_all(v, rec);
            if (!rec && !fs::exists(v, rec)) count++;
        }
    }
    return count;
}

void App::registerOps(bridge::Registry& reg) {
    reg.bind<>("LoadConfig", [this] { return json(LoadConfig()); });
    reg.bind<AppConfig>("SaveConfig", [this](AppConfig c) { return SaveConfig(std::move(c)); });
    reg.bind<>("ProfileName", [this] { return ProfileName(); });
    reg.bind<>("LaunchNewInstance", [this] { return LaunchNewInstance(); });
    reg.bind<>("ClearMultiOpenData", [this] { return ClearMultiOpenData(); });
    for (auto fn : modules()) fn(reg, *this);
}

}  // namespace nimbra
