// The window's native dialogs (GTK): while installed, they answer
// platform::runDialog and platform::messageBox. GTK-thread helpers for the
// window host.
#pragma once
#include <functional>
#include <memory>

#include "platform/platform.h"

namespace nimbra::platform {

// Runs fn on the GTK thread (at once when already on it).
void runOnGtkThread(std::function<void()> fn);
bool onGtkThread();

struct DialogState;

class GtkDialogs {
public:
    explicit GtkDialogs(void* parentWindow);  // a GtkWindow*, may be null
    ~GtkDialogs();                            // close()
    GtkDialogs(const GtkDialogs&) = delete;
    GtkDialogs& operator=(const GtkDialogs&) = delete;

    // Makes these dialogs the program's dialog and message providers.
    void install();
    // The parent window is being destroyed; dialogs open from now on have none.
    void parentGone();
    // GTK thread. Uninstalls; workers waiting on a dialog get "cancelled"
    // (an empty path, No) and open dialogs are destroyed.
    void close();

private:
    std::shared_ptr<DialogState> st_;
};

}  // namespace nimbra::platform
