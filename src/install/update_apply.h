// The update helper: the downloaded package, started with
// "--update-apply TARGET", waits for the old program to close, installs its
// own executable bytes over TARGET and starts it again under the same profile.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbra {

namespace fs = std::filesystem;

struct UpdateApplyPlan {
    fs::path package;                  // the helper's own file
    fs::path target;                   // the old program's executable
    std::vector<std::string> helperArgs;  // the helper's command line; its "--profile=" arguments are passed on
    std::string publisherKey;          // hex; empty refuses every package
    std::chrono::milliseconds firstWait{1500};
    std::chrono::milliseconds retryWait{500};
    int attempts = 20;
    bool relaunch = true;
};

// The relaunch command line: "--update-restart" and the "--profile=" arguments
// in order; a serve-mode program (no window, maybe no display) also gets its
// "--serve" argument back, and one in the app window its "--app-window".
std::vector<std::string> relaunchArgs(const std::vector<std::string>& helperArgs);

// Runs one installation; returns the exit status (0 once the copy is in place).
int applyUpdatePackage(const UpdateApplyPlan& plan);

// Helper mode of the process entry: the plan for this process with the
// build's publisher key. Returns the exit status.
int runUpdateApply(const std::string& target);

}  // namespace nimbra
