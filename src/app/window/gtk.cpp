// The GTK + WebKitGTK window.
#include <ctime>
#include <iostream>

#include "app/operations.h"
#include "app/window.h"
#include "bridge/gtk/window_host.h"
#include "platform/platform.h"
#include "store/config.h"

namespace nimbra {

bool appWindowIsDefault() { return false; }

int runWindow(App& app, const std::string& title, std::chrono::milliseconds callGrace,
              std::function<void(size_t)> onCallsLeft) {
    bridge::Registry reg;
    bindOperations(reg, app);
    bridge::WindowOptions opt;
    opt.title = title;
    opt.dataDir = webviewDataPath(app.profile());
    opt.onReady = [&app](WindowContext ctx) { startInWindow(app, std::move(ctx)); };
    opt.callGrace = callGrace;
    opt.onCallsLeft = std::move(onCallsLeft);
    auto st = bridge::runWindowHost(reg, opt);
    if (!st.ok()) {
        std::tm tm = platform::localTime(std::time(nullptr));
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
        std::cerr << stamp << " " << st.errorText() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace nimbra
