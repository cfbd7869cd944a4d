// Builds without a window host of their own (Windows): the program's window
// is the app window.
#include "app/window.h"
#include "bridge/core.h"

namespace nimbra {

bool appWindowIsDefault() { return true; }

int runWindow(App& app, const std::string& title, std::chrono::milliseconds callGrace,
              std::function<void(size_t)> onCallsLeft) {
    return runAppWindow(app, title, bridge::newBridgeToken(), callGrace, std::move(onCallsLeft));
}

}  // namespace nimbra
