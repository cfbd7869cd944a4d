// The window host: a GTK window with a WebKitGTK view that shows the page
// from a custom URI scheme and bridges the page's calls to a registry.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/core.h"
#include "bridge/registry.h"

namespace nimbra::bridge {

// Scheme and origin the page is served from.
inline constexpr const char* kPageScheme = "nimbra";
inline constexpr const char* kPageOrigin = "nimbra://app";

struct PageFile {
    std::string data;
    std::string mime;  // "text/html; charset=utf-8"
    std::vector<std::pair<std::string, std::string>> headers;  // added to the page's own
};
// Looks up a page file by its name ("index.html", "app.js"); nullopt = 404.
using PageSource = std::function<std::optional<PageFile>(std::string_view name)>;
// The page built into the executable.
PageSource embeddedPage();

struct WindowOptions {
    std::string title;
    int width = 1320, height = 880;
    int minWidth = 1024, minHeight = 680;
    // Web-view data (local storage, cookies, cache); empty = nothing kept.
    std::filesystem::path dataDir;
    PageSource page;           // empty = embeddedPage()
    std::string csp;           // empty = kPageCSP
    std::string startPage = "index.html";
    // The bridge token; empty = a new random one (a test's page may need it).
    std::string token;
    // Called on the GTK thread once the window exists; ctx.quit may be
    // called from any thread.
    std::function<void(WindowContext)> onReady;
    // Install the GTK file dialogs and message box for platform::runDialog
    // and platform::messageBox while the window runs.
    bool nativeDialogs = true;
    // After the window closes, calls still running get this long to end.
    // Then onCallsLeft, when set, is told how many run (the program ends the
    // process there); without it the host waits for them.
    std::chrono::milliseconds callGrace{3000};
    std::function<void(size_t)> onCallsLeft;
};

// Runs the window until it is closed or quit. Fails at once, without a
// window, when there is no display. Must be called from the main thread.
Status runWindowHost(const Registry& reg, const WindowOptions& opt);

// The script injected at document start in frames of the page's origin: it
// defines window.nimbra.App with one method per operation. Exposed for tests.
std::string windowShim(const std::vector<std::string>& names, const std::string& token);

}  // namespace nimbra::bridge
