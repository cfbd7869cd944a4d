// The program in the app window (appwindow/).
#include <cstdio>
#include <system_error>

#include "app/operations.h"
#include "app/window.h"
#include "appwindow/app_window.h"
#include "install/fixedlocation.h"
#include "platform/platform.h"
#include "store/config.h"

namespace nimbra {

void startInWindow(App& app, WindowContext ctx) {
    app.startup(std::move(ctx));
    platform::runOnNewThread(createDesktopShortcut);
}

int runAppWindow(App& app, const std::string& title, std::string token, std::chrono::milliseconds callGrace,
                 std::function<void(size_t)> onCallsLeft) {
    bridge::Registry reg;
    bindOperations(reg, app);
    appwindow::AppWindowOptions opt;
    opt.title = title;
    opt.dataDir = webviewDataPath(app.profile());
    opt.outputFile = app.settings.profileFolder() / "app-window-output.log";
    opt.token = std::move(token);
    opt.onServing = [&app](int port) {
        // An update comes back in the app window. (Where it is the default,
        // the relaunch needs no flag and gets none.)
        if (!appWindowIsDefault()) app.update.keepOnRestart({"--app-window"});
        std::printf("app window on http://127.0.0.1:%d/\n", port);
        std::fflush(stdout);
    };
    opt.onReady = [&app](WindowContext ctx) { startInWindow(app, std::move(ctx)); };
    opt.callGrace = callGrace;
    opt.onCallsLeft = std::move(onCallsLeft);
    appwindow::AppWindowHost host(reg, std::move(opt));
    platform::onQuitSignal([&host] { host.quit(); });
    auto end = host.run();
    if (!end) {
        // Without a window system's message box the text goes to stderr.
        platform::messageBox(platform::MessageKind::Info, "晴岚换图助手", end.errorText());
        return 1;
    }
    if (*end == appwindow::AppWindowEnd::AlreadyRunning) notifyAlreadyRunning();
    return 0;
}

}  // namespace nimbra
