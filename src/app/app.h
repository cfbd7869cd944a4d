// App: the composition root. It builds the units of one profile in order,
// hands each what it needs, and runs the background jobs. It holds no state
// of its own besides the host's context; every unit owns its state and lock.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "bridge/core.h"
#include "browser/browser.h"
#include "account/cloud.h"
#include "store/config.h"
#include "net/proxydetect.h"
#include "install/update.h"
#include "workbook/xlsx.h"

namespace nimbra {

class App {
public:
    explicit App(std::string profile);  // NewApp
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& profile() const { return settings.profile(); }

    // Called by the host once the page can run.
    void startup(WindowContext ctx);
    // Asks the host to end the program; a no-op before startup.
    void quit();

    // The units, in the order they are built (each may use those above it).
    Settings settings;
    ProxyResolver proxies;
    Cloud cloud;
    Workbooks workbooks;
    ManagedBrowser browser;
    Updater update;

private:
    // The host's quit, or, before start-up handed one over, the end of the process.
    void quitOrExit();

    std::mutex ctxMu_;
    std::shared_ptr<WindowContext> ctx_;  // ctxMu_
};

}  // namespace nimbra
