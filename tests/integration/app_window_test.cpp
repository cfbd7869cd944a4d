// The real program with --app-window: the page from its serve host in an app
// window of Debian's Chromium, under the virtual display scripts/test
// provides. Observed from outside: the X window, the browser processes, the
// fake cloud the page's boot reaches, the dialog command, the serve host.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/process_testutil.h"
#include "../support/testutil.h"
#include "../support/xlsx_testutil.h"
#include "appwindow/app_window.h"
#include "bridge/core.h"
#include "browser/browser.h"
#include "common/json.h"
#include "install/update_apply.h"
#include "fake_cloud.h"
#include "platform/platform.h"
#include "store/config.h"

extern char** environ;

using namespace nimbra;
using fakes::FakeCloud;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

bool haveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

std::string commandOutput(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

struct XWindow {
    std::string id;
    int width = 0, height = 0;
};

// The top-level X window named exactly `title`, as the screenshot script
// finds the program's window.
std::optional<XWindow> findWindow(const std::string& title) {
    auto tree = commandOutput("xwininfo -root -tree 2>/dev/null");
    std::regex line("^\\s*(0x[0-9a-f]+) \"" + title + "\": \\(.*\\)\\s+(\\d+)x(\\d+)\\+");
    std::istringstream in(tree);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) return XWindow{m[1], std::stoi(m[2]), std::stoi(m[3])};
    }
    return std::nullopt;
}

// `nimbra --app-window` from its fixed location, its output read as it comes.
struct Program {
    pid_t pid = -1;
    int outFd = -1;
    int port = 0;
    std::string output;

    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
        }
        if (outFd >= 0) ::close(outFd);
    }
    void start(const fs::path& exe, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{exe.string(), "--app-window"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto c = test::spawnChild(args);
        pid = c.pid;
        outFd = c.outFd;
    }
    // Reads output until `pred` holds on it, EOF or the bound.
    bool readUntil(const std::function<bool(const std::string&)>& pred, milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred(output)) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || outFd < 0) return false;
            pollfd p{outFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = ::read(outFd, buf, sizeof buf);
            if (n <= 0) {
                ::close(outFd);
                outFd = -1;
                return pred(output);
            }
            output.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    bool serving() {
        std::smatch m;
        static const std::regex re(R"(app window on http://127\.0\.0\.1:(\d+)/\n)");
        bool ok = readUntil([](const std::string& o) { return std::regex_search(o, re); }, seconds(30));
        if (ok && std::regex_search(output, m, re)) port = std::stoi(m[1]);
        return ok;
    }
    // The exit status, or -1 when it has not ended within `limit`.
    int waitExit(milliseconds limit) {
        readUntil([](const std::string&) { return false; }, limit);
        auto deadline = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(milliseconds(20));
        }
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

class AppWindow : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "no DISPLAY: the app window opens a real Chromium window (run under xvfb-run)";
        if (findBrowser().empty()) GTEST_SKIP() << "no Chrome/Chromium installed";
        if (!haveTool("xwininfo")) GTEST_SKIP() << "xwininfo (x11-utils) is not installed";
        ASSERT_TRUE(cloud.start());
        cloud.addAccount({.username = "shop1", .password = "pw1", .points = 100});
        ::setenv("NIMBRA_CLOUD_URL", cloud.url().c_str(), 1);
        ::setenv("NIMBRA_CONNECTIVITY_URL", FakeCloud::closedPortURL().c_str(), 1);
        ::setenv("NIMBRA_SERVE_TOKEN", token.c_str(), 1);
        ::setenv("NIMBRA_UPDATE_AUTO_CHECK", "0", 1);
        // Run from the fixed location, or the program would only move itself there.
        fs::create_directories(exe.parent_path());
        fs::copy_file(NIMBRA_BINARY_DIR "/nimbra", exe);
    }
    void TearDown() override {
        for (auto* v : {"NIMBRA_CLOUD_URL", "NIMBRA_CONNECTIVITY_URL", "NIMBRA_SERVE_TOKEN", "NIMBRA_UPDATE_AUTO_CHECK"})
            ::unsetenv(v);
    }

    json call(const Program& p, const std::string& op, const json& args) {
        httplib::Client c("127.0.0.1", p.port);
        c.set_read_timeout(30, 0);
        auto r = c.Post(("/call/" + op).c_str(), httplib::Headers{{"X-Bridge-Token", token}}, args.dump(),
                        "application/json");
        if (!r) return json{{"error", "no answer"}};
        return json::parse(r->body, nullptr, false);
    }
    // The page is up once the cloud has seen its boot's calls for the session
    // logged in before (its balance, points or configuration).
    bool pageCalledTheCloud() {
        return test::eventually(
            [&] {
                for (auto& r : cloud.requests())
                    if (!r.header("Authorization").empty()) return true;
                return false;
            },
            seconds(30));
    }
    // The window that shows the page (the program's start-up ended: its line
    // in the diagnostic log is there once more): its title and size.
    std::optional<XWindow> pageWindow() {
        auto shownLines = [] {
            auto log = test::slurp(platform::cacheDir() / "debug.log");
            int n = 0;
            for (auto at = log.find("[应用窗口] 窗口已打开"); at != std::string::npos; at = log.find("[应用窗口] 窗口已打开", at + 1)) n++;
            return n;
        };
        if (!test::eventually([&] { return shownLines() > shown; }, seconds(30))) return std::nullopt;
        shown = shownLines();
        std::optional<XWindow> w;
        test::eventually([&] { return (w = findWindow("晴岚换图助手")).has_value(); }, seconds(30));
        return w;
    }
    // Logs in through the bridge, so that the page's boot reaches the cloud.
    void logIn(const Program& p) {
        ASSERT_EQ(call(p, "Login", json::array({"shop1", "pw1"})).value("error", ""), "");
        cloud.clearRequests();
    }
    fs::path webview() const { return webviewDataPath("default"); }
    fs::path sellerProfile() const { return profileDir("default") / "shopee-profile"; }
    bool browserGone() {
        return test::eventually([&] { return profileBrowserPids(webview()).empty(); }, seconds(10));
    }

    test::TempHome home;
    int shown = 0;
    FakeCloud cloud;
    std::string token = bridge::newBridgeToken();
    fs::path exe = home.roaming() / "nimbra-simplified" / "app" / "晴岚换图助手.exe";
};

// The window opens on the page at its size, the page boots and reaches the
// backend, and ending the program closes the window.
TEST_F(AppWindow, OpensThePageAndEndsWithTheProgram) {
    Program p;
    p.start(exe);
    ASSERT_TRUE(p.serving()) << p.output;
    auto w = pageWindow();
    ASSERT_TRUE(w) << commandOutput("xwininfo -root -tree");
    EXPECT_EQ(w->width, 1320);
    EXPECT_EQ(w->height, 880);
    auto log = test::slurp(platform::cacheDir() / "debug.log");
    EXPECT_NE(log.find("[应用窗口] 窗口已打开：1320×880（normal），标题「晴岚换图助手」"), std::string::npos) << log;

    // The browser runs on the profile's web-view folder, nothing of the
    // seller-centre browser's.
    EXPECT_FALSE(profileBrowserPids(webview()).empty());
    EXPECT_TRUE(fs::exists(webview() / "Default"));
    EXPECT_TRUE(profileBrowserPids(sellerProfile()).empty());
    EXPECT_FALSE(fs::exists(sellerProfile()));
    // Its page address, token and all, was never on a command line.
    for (auto& proc : platform::userProcesses())
        for (auto& arg : proc.args) EXPECT_EQ(arg.find(token), std::string::npos);

    logIn(p);
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(15)), 0) << p.output;
    EXPECT_TRUE(browserGone());

    // The next start boots the logged-in page: its first calls reach the cloud.
    Program again;
    again.start(exe);
    ASSERT_TRUE(again.serving()) << again.output;
    EXPECT_TRUE(pageCalledTheCloud()) << again.output;
    EXPECT_TRUE(pageWindow());
    ::kill(again.pid, SIGTERM);
    EXPECT_EQ(again.waitExit(seconds(15)), 0) << again.output;
    EXPECT_TRUE(browserGone());
}

// Closing the window (its tab, as Ctrl+W does; or the browser ending) ends
// the program, and the next start on the profile opens its window again.
TEST_F(AppWindow, ClosingTheWindowEndsTheProgram) {
    if (!haveTool("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    struct Case {
        const char* name;
        std::function<void(const XWindow&, const fs::path&)> close;
    } cases[] = {
        {"keys", [](const XWindow& w, const fs::path&) {
             std::system(("xdotool windowfocus --sync " + w.id + " key ctrl+w >/dev/null 2>&1").c_str());
         }},
        {"browser ends", [](const XWindow&, const fs::path& dir) {
             for (int pid : profileBrowserPids(dir)) ::kill(pid, SIGTERM);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program p;
        p.start(exe);
        ASSERT_TRUE(p.serving()) << p.output;
        auto w = pageWindow();
        ASSERT_TRUE(w);
        EXPECT_EQ(call(p, "ProfileName", json::array()), json::parse(R"({"result":"default"})"));
        c.close(*w, webview());
        EXPECT_EQ(p.waitExit(seconds(15)), 0) << p.output;
        EXPECT_TRUE(browserGone());
        EXPECT_FALSE(findWindow("晴岚换图助手"));
    }
}

// A second start while the window is open says so and leaves it; file
// dialogs answer through the dialog command; a window made smaller than
// the minimum is put back.
TEST_F(AppWindow, SecondStartDialogsAndMinimumSize) {
    test::DialogScript dialog(home.root() / "dialog");
    Program p;
    p.start(exe);
    ASSERT_TRUE(p.serving()) << p.output;
    auto w = pageWindow();
    ASSERT_TRUE(w);

    auto second = test::runChild({exe.string(), "--app-window"}, seconds(30));
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.output.find("晴岚换图助手已经在运行了，请到已打开的窗口操作。"), std::string::npos)
        << second.output;
    EXPECT_TRUE(findWindow("晴岚换图助手"));

    auto notBook = home.root() / "not-a-book.xlsx";
    { std::ofstream(notBook) << "not a workbook"; }
    dialog.answer("open", notBook.string());
    auto r = call(p, "OpenImageExcel", json::array());
    EXPECT_TRUE(r.contains("error")) << r.dump();
    auto calls = dialog.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("open|选择商品媒体批量更新 xlsx|", 0), 0u) << calls[0];

    if (haveTool("xdotool")) {
        std::system(("xdotool windowsize " + w->id + " 600 400").c_str());
        EXPECT_TRUE(test::eventually(
            [&] {
                auto now = findWindow("晴岚换图助手");
                return now && now->width >= 1024 && now->height >= 680;
            },
            seconds(10)));
    }
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.waitExit(seconds(15)), 0) << p.output;
    EXPECT_TRUE(browserGone());
}

// The browser's arguments: its own folder, the pipe, an app window on the
// start page (a file: address the browser takes for an app window), no tab
// of its own and no prompts.
TEST(AppWindowStart, BrowserArguments) {
    EXPECT_EQ(appwindow::fileURL("/tmp/a b/晴岚#1.html"), "file:///tmp/a%20b/%E6%99%B4%E5%B2%9A%231.html");
    auto args = appwindow::appWindowArgs("/data/web view", 1320, 880);
    auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    for (auto* want : {"--remote-debugging-pipe", "--user-data-dir=/data/web view", "--no-first-run",
                       "--no-default-browser-check", "--window-size=1320,880",
                       "--app=file:///data/web%20view/app-window-start.html"})
        EXPECT_TRUE(has(want)) << want;
    for (auto* unwanted : {"about:blank", "--disable-popup-blocking"}) EXPECT_FALSE(has(unwanted)) << unwanted;
}

// Without a browser the program says so and ends with an error status.
TEST(AppWindowStart, WithoutABrowserSaysSo) {
    test::TempHome home;
    auto exe = home.roaming() / "nimbra-simplified" / "app" / "晴岚换图助手.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file(NIMBRA_BINARY_DIR "/nimbra", exe);
    auto r = test::runChild({"/usr/bin/env", "-u", "NIMBRA_BROWSER", "NIMBRA_BROWSER_CANDIDATES=/nonexistent/chrome",
                             exe.string(), "--app-window"},
                            seconds(30));
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("未找到 Edge 或 Chrome 浏览器，无法打开窗口。可以用 --serve 启动后在浏览器中打开显示的地址。"),
              std::string::npos)
        << r.output;
}

// An update brings the program back in the app window it ran in.
TEST(AppWindowStart, UpdateComesBackInTheAppWindow) {
    EXPECT_EQ(relaunchArgs({"--update-apply", "/t", "--profile=店铺2", "--app-window"}),
              (std::vector<std::string>{"--update-restart", "--profile=店铺2", "--app-window"}));
}

}  // namespace
