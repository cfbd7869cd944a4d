// Test program around the real update helper and fixed-location step.
//
//   PROBE --update-apply TARGET [...]          the helper, as the program's entry runs it
//   PROBE apply-fast PACKAGE TARGET KEYHEX     one install with no waits, no relaunch
//   PROBE [ARGS...]                            with NIMBRA_PROBE_FIXED=1 first the start-up
//                                              steps (fixed location, old-name cleanup,
//                                              desktop entry); then appends one JSON
//                                              line {exe, cwd, args} to $NIMBRA_PROBE_OUT;
//                                              "--hold=MS" then keeps running MS ms
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "install/fixedlocation.h"
#include "platform/platform.h"
#include "install/update_apply.h"

using namespace nimbra;

int main() {
    // UTF-8 on both sides (Windows' narrow argv is in the ANSI code page).
    std::vector<std::string> args = platform::commandLineArgs();
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--update-apply") return runUpdateApply(args[i + 1]);

    if (args.size() == 4 && args[0] == "apply-fast") {
        UpdateApplyPlan plan;
        plan.package = pathFromUtf8(args[1]);
        plan.target = pathFromUtf8(args[2]);
        plan.publisherKey = args[3];
        plan.firstWait = plan.retryWait = std::chrono::milliseconds(0);
        plan.attempts = 1;
        plan.relaunch = false;
        return applyUpdatePackage(plan);
    }

#ifdef _WIN32
    // The notice goes to standard error only: a message box would wait for a
    // click that no one gives here.
    platform::setMessageProvider([](platform::MessageKind, const std::string& title, const std::string& text) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        return false;
    });
#endif
    const char* fixed = std::getenv("NIMBRA_PROBE_FIXED");
    if (fixed && std::string(fixed) == "1") {
        int code = 0;
        if (!ensureFixedLocation(args, code)) return code;
        cleanupOldNameArtifacts();
        createDesktopShortcut();
    }

    nlohmann::json rec;
    auto self = platform::executablePath();
    rec["exe"] = self.ok() ? pathToUtf8(*self) : "";
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    rec["cwd"] = ec ? "" : pathToUtf8(cwd);
    rec["args"] = args;
    if (const char* out = std::getenv("NIMBRA_PROBE_OUT")) {
        std::ofstream f(pathFromUtf8(out), std::ios::app);
        f << rec.dump() << "\n";
    }
    for (const auto& a : args)
        if (a.rfind("--hold=", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a.substr(7))));
    return 0;
}
