// The program's window, from the window host this build has (app/window/).
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "app/app.h"

namespace nimbra {

// Runs the window until it closes; the exit code of the program. After it
// closes, calls still running get `callGrace`, then `onCallsLeft` hears how
// many run.
int runWindow(App& app, const std::string& title, std::chrono::milliseconds callGrace,
              std::function<void(size_t)> onCallsLeft);

}  // namespace nimbra
