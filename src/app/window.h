// The program's window: this build's own window host (app/window/) or the
// app window (appwindow/).
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "app/app.h"

namespace nimbra {

// Whether the app window is the window a start without a mode flag shows:
// in builds without a window host of their own (Windows). Elsewhere that is
// the GTK window, and --app-window picks the app window.
bool appWindowIsDefault();

// What a window does once its page is ready: the app's start-up, and the
// desktop shortcut kept in the background (serve mode has neither).
void startInWindow(App& app, WindowContext ctx);

// Runs the window until it closes; the exit code of the program. After it
// closes, calls still running get `callGrace`, then `onCallsLeft` hears how
// many run.
int runWindow(App& app, const std::string& title, std::chrono::milliseconds callGrace,
              std::function<void(size_t)> onCallsLeft);

// Runs the page from the serve host (bridge token `token`) in an app window
// of Edge, Chrome or Chromium, as runWindow does. Without such a browser it
// says so in a message box and returns 1.
int runAppWindow(App& app, const std::string& title, std::string token, std::chrono::milliseconds callGrace,
                 std::function<void(size_t)> onCallsLeft);

}  // namespace nimbra
