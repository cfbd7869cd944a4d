// The app window: the page from the serve host on 127.0.0.1, shown in an app
// window (no tabs, no address bar) of Chrome, Edge or Chromium that the
// program starts and drives over the browser's DevTools pipe. It needs nothing
// but a browser, so the same host serves every system.
//
// Closing the window ends the host; ending the host closes the window.
#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/core.h"
#include "bridge/registry.h"
#include "common/result.h"

namespace nimbra::bridge {
class ServeHost;
}
namespace nimbra::cdp {
class Connection;
class Session;
}

namespace nimbra::appwindow {

inline constexpr const char* kNoBrowserText =
    "未找到 Edge 或 Chrome 浏览器，无法打开窗口。可以用 --serve 启动后在浏览器中打开显示的地址。";

struct AppWindowOptions {
    std::string title;
    int width = 1320, height = 880;
    int minWidth = 1024, minHeight = 680;
    // The browser's user-data folder: the window's web storage and cookies.
    std::filesystem::path dataDir;
    // The browser's own output, for the diagnostic log when it fails.
    std::filesystem::path outputFile;
    // The bridge token; empty = a new random one.
    std::string token;
    // Called once the serve host listens and before the browser starts.
    std::function<void(int port)> onServing;
    // Called once the window shows the page; ctx.quit may be called from any
    // thread.
    std::function<void(WindowContext)> onReady;
    // After the window closes, calls still running get this long to end.
    // Then onCallsLeft, when set, is told how many run (the program ends the
    // process there); without it the host waits for them.
    std::chrono::milliseconds callGrace{3000};
    std::function<void(size_t)> onCallsLeft;
    // Bounds of the start and of the end.
    std::chrono::milliseconds startWait{30000};
    std::chrono::milliseconds closeWait{3000};
};

enum class AppWindowEnd {
    Closed,          // the window was closed or the host was asked to quit
    AlreadyRunning,  // another program holds this window's browser folder
};

class AppWindowHost {
public:
    AppWindowHost(const bridge::Registry& reg, AppWindowOptions opt);
    AppWindowHost(const AppWindowHost&) = delete;
    AppWindowHost& operator=(const AppWindowHost&) = delete;

    // Serves the page, opens the window and runs until one of them ends.
    // Fails, without a window, when no browser is found (kNoBrowserText) or
    // the browser does not come up.
    Result<AppWindowEnd> run();
    // Ends run() and closes the window; any thread, before run() too.
    void quit();

private:
    bool quitting();
    // Shows the page in the started browser's window at its size.
    Status open(const std::shared_ptr<cdp::Connection>& conn, bridge::ServeHost& host, int port,
                std::shared_ptr<cdp::Session>& tab, int64_t& windowId);
    Result<AppWindowEnd> show(const std::filesystem::path& exe, bridge::ServeHost& host, int port);

    const bridge::Registry& reg_;
    AppWindowOptions opt_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;    // mu_
    bool served_ = false;  // mu_: the serve host stopped
};

// The browser's arguments for an app window on `dataDir` at `size`: the
// managed browser's flags that suit a window of our own, the DevTools pipe,
// and the app window on its start page in `dataDir`.
std::vector<std::string> appWindowArgs(const std::filesystem::path& dataDir, int width, int height);
// The file: URL of an absolute path, its bytes outside the unreserved ones
// percent-encoded ("C:\\a b" -> "file:///C:/a%20b").
std::string fileURL(const std::filesystem::path& path);

}  // namespace nimbra::appwindow
