#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <ctime>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "appwindow/app_window.h"
#include "bridge/serve_host.h"
#include "bridge/gtk/window_host.h"
#include "common/strings.h"
#include "store/config.h"
#include "log/debuglog.h"
#include "install/fixedlocation.h"
#include "app/operations.h"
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
    // Signals are taken by one waiting thread, so block them everywhere first.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    bridge::Registry reg;
    bindOperations(reg, app);
    bridge::ServeHost host(reg, std::move(token));
    auto bound = host.bind(port);
    if (!bound.ok()) {
        std::cerr << bound.errorText() << std::endl;
        return 1;
    }
    std::thread([&host, set] {
        int sig;
        sigwait(&set, &sig);
        host.stop();
    }).detach();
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

int runWindow(App& app, const std::string& title) {
    bridge::Registry reg;
    bindOperations(reg, app);
    bridge::WindowOptions opt;
    opt.title = title;
    opt.dataDir = webviewDataPath(app.profile());
    opt.onReady = [&app](WindowContext ctx) {
        app.startup(std::move(ctx));
        // The desktop shortcut is kept in the background; serve mode has none.
        try {
            std::thread(createDesktopShortcut).detach();
        } catch (const std::system_error&) {
        }
    };
    opt.callGrace = kCallGrace;
    opt.onCallsLeft = [](size_t n) { endWhenCallsLinger(n); };
    auto st = bridge::runWindowHost(reg, opt);
    if (!st.ok()) {
        std::time_t t = std::time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&t));
        std::cerr << stamp << " " << st.errorText() << std::endl;
        return 1;
    }
    return 0;
}

volatile std::sig_atomic_t quitSignalled = 0;
extern "C" void noteQuitSignal(int) { quitSignalled = 1; }

// The web engine's libraries start threads before main, so no mask can keep
// the quit signals from them: any thread may take one, and the handler only
// notes it for the watching thread.
void onQuitSignal(std::function<void()> quit) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, noteQuitSignal);
    std::signal(SIGTERM, noteQuitSignal);
    std::thread([quit = std::move(quit)] {
        while (!quitSignalled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        quit();
    }).detach();
}

// The page from the serve host in an app window of Edge, Chrome or Chromium.
int runAppWindow(App& app, const std::string& title, std::string token) {
    bridge::Registry reg;
    bindOperations(reg, app);
    appwindow::AppWindowOptions opt;
    opt.title = title;
    opt.dataDir = webviewDataPath(app.profile());
    opt.outputFile = app.settings.profileFolder() / "app-window-output.log";
    opt.token = std::move(token);
    opt.onServing = [&app](int port) {
        app.update.keepOnRestart({"--app-window"});
        std::printf("app window on http://127.0.0.1:%d/\n", port);
        std::fflush(stdout);
    };
    opt.onReady = [&app](WindowContext ctx) {
        app.startup(std::move(ctx));
        try {
            std::thread(createDesktopShortcut).detach();
        } catch (const std::system_error&) {
        }
    };
    opt.callGrace = kCallGrace;
    opt.onCallsLeft = [](size_t n) { endWhenCallsLinger(n); };
    appwindow::AppWindowHost host(reg, std::move(opt));
    onQuitSignal([&host] { host.quit(); });
    auto end = host.run();
    if (!end) {
        // Without a window system's message box the text goes to stderr.
        platform::messageBox(platform::MessageKind::Info, "晴岚换图助手", end.errorText());
        return 1;
    }
    if (*end == appwindow::AppWindowEnd::AlreadyRunning) notifyAlreadyRunning();
    return 0;
}

bool hasFlag(const std::vector<std::string>& args, const std::string& flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);

    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--update-apply") return runUpdateApply(args[i + 1]);

    int port = serveMode(args);
    bool appWindow = port < 0 && hasFlag(args, "--app-window");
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
    if (appWindow) return runAppWindow(app, windowTitle(profile), std::move(*token));

    return runWindow(app, windowTitle(profile));
}
