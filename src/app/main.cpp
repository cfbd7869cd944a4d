#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <ctime>
#include <iostream>

#include "app/app.h"
#include "bridge/serve_host.h"
#include "common/strings.h"
#include "store/config.h"
#include "log/debuglog.h"
#include "install/fixedlocation.h"
#include "app/operations.h"
#include "app/window.h"
#include "install/update_apply.h"
#include "platform/platform.h"

using namespace nimbra;

namespace {

std::string windowTitle(const std::string& profile) {
    if (profile.empty() || profile == "default") return "晴岚换图助手";
    return "晴岚换图助手 - " + profile;
}

// --serve or --serve=PORT; -1 when absent.
int serveMode(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--serve") return 0;
        if (hasPrefix(a, "--serve=")) {
            try {
                return std::stoi(a.substr(8));
            } catch (...) {
                return 0;
            }
        }
    }
    return -1;
}

// NIMBRA_SERVE_TOKEN lets automation choose the bridge token, so that it can
// reach the program again after an update restarted it. A token anyone could
// guess would open the bridge to every local program: such a one is refused.
Result<std::string> serveToken() {
    const char* t = std::getenv("NIMBRA_SERVE_TOKEN");
    if (!t || !*t) return bridge::newBridgeToken();
    if (auto st = bridge::checkChosenToken(t); !st.ok()) return wrap("NIMBRA_SERVE_TOKEN 不可用", st.error());
    return std::string(t);
}

constexpr auto kCallGrace = std::chrono::seconds(3);

// Closing the program ends its calls with it: nothing is flushed, since every
// result is written when it is made.
void endWhenCallsLinger(size_t running) {
    if (running == 0) return;
    std::fflush(stdout);
    std::_Exit(0);
}

int runServe(App& app, int port, std::string token) {
    // The quit request is taken by one waiting thread, so set up before any other.
    platform::prepareQuitSignals();

    bridge::Registry reg;
    bindOperations(reg, app);
    bridge::ServeHost host(reg, std::move(token));
    auto bound = host.bind(port);
    if (!bound.ok()) {
        std::cerr << bound.errorText() << std::endl;
        return 1;
    }
    platform::runOnNewThread([&host] {
        platform::waitForQuitSignal();
        host.stop();
    });
    // An update started here comes back in serve mode on the same port.
    app.update.keepOnRestart({"--serve=" + std::to_string(*bound)});
    app.startup(WindowContext{[&host] { host.stop(); }});
    std::printf("serving http://127.0.0.1:%d/?token=%s\n", *bound, host.token().c_str());
    std::fflush(stdout);
    host.run();
    // Calls still running use the registry and the units: they get a moment
    // to end, and the process ends without freeing anything under them.
    endWhenCallsLinger(host.waitForCalls(kCallGrace) ? 0 : 1);
    return 0;
}

bool hasFlag(const std::vector<std::string>& args, const std::string& flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

int main() {
    // UTF-8 on both sides (Windows' argv is in the ANSI code page).
    std::vector<std::string> args = platform::commandLineArgs();

    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--update-apply") return runUpdateApply(args[i + 1]);

    int port = serveMode(args);
    bool appWindow = port < 0 && (hasFlag(args, "--app-window") || appWindowIsDefault());
    if (port < 0) {
        int code = 0;
        if (!ensureFixedLocation(args, code)) return code;
    }
    // Checked before anything starts: a refused token ends the program at once.
    Result<std::string> token = std::string();
    if (port >= 0 || appWindow) {
        token = serveToken();
        if (!token.ok()) {
            std::cerr << token.errorText() << std::endl;
            return 2;
        }
    }
    cleanupOldNameArtifacts();

    auto profile = currentProfile(args);
    App app(profile);
    if (port >= 0) return runServe(app, port, std::move(*token));
    auto onCallsLeft = [](size_t n) { endWhenCallsLinger(n); };
    if (appWindow) return runAppWindow(app, windowTitle(profile), std::move(*token), kCallGrace, onCallsLeft);

    return runWindow(app, windowTitle(profile), kCallGrace, onCallsLeft);
}
