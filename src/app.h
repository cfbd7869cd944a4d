// App: the composition root. It owns the profile, the settings and the state
// shared across operations, each guarded by the lock named beside it. Units
// add their operations through OpsModule registrars in their own files.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "config.h"

namespace nimbra {

struct XlsxState;       // imported workbook (xlsx unit)
struct BrowserSession;  // managed browser (browser_upload unit)
struct LoginSession;    // held login (cloud unit)
struct CloudAIConfig;   // cached relay configuration (cloud unit)
struct DlState;         // update download (update unit)

// What the window host hands over at start-up.
struct WindowContext {
    std::function<void()> quit;  // callable from any thread
};

class App {
public:
    explicit App(std::string profile);  // NewApp
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void startup(WindowContext ctx);
    // Asks the host to end the program; a no-op before startup.
    void quit();

    const std::string& profile() const { return profile_; }
    AppConfig configSnapshot() const;
    fs::path profileFolder() const { return profileDir(profile_); }

    // Bound operations of the settings store.
    AppConfig LoadConfig() const { return configSnapshot(); }
    Status SaveConfig(AppConfig cfg);
    std::string ProfileName() const { return profile_.empty() ? "default" : profile_; }
    Status LaunchNewInstance();
    int ClearMultiOpenData();

    void inheritFromDefaultIfMissing();

    // Fills a registry with every operation of every unit.
    void registerOps(bridge::Registry& reg);

    // --- shared state; each unit reads and writes its own fields ---
    std::mutex ctxMu;
    std::shared_ptr<WindowContext> ctx;  // ctxMu

    std::mutex xlMu;  // guards the three pointers; states are immutable once built
    std::shared_ptr<const XlsxState> imgXL, titleXL, wmXL;

    std::mutex browserMu;  // held through a whole launch
    std::shared_ptr<BrowserSession> browser;

    std::mutex sessMu;
    std::shared_ptr<const LoginSession> session;

    std::mutex refreshMu;  // taken before aiCfgMu
    std::mutex aiCfgMu;
    std::shared_ptr<const CloudAIConfig> aiCfg;
    int64_t aiCfgAt = 0;  // ns since the Unix epoch

    std::mutex dlMu;
    std::shared_ptr<DlState> dl;

private:
    std::string profile_;
    mutable std::mutex configMu;
    AppConfig config_;
};

// A unit registers its operations and background jobs at static-init time:
//   static OpsModule mod([](bridge::Registry& r, App& app) { ... });
struct OpsModule {
    using Fn = void (*)(bridge::Registry&, App&);
    explicit OpsModule(Fn fn);
};
struct StartupJob {
    using Fn = void (*)(App&);
    explicit StartupJob(Fn fn);
};

}  // namespace nimbra
