// The account operations through the real program in serve mode, against
// the fake cloud service, the way the page calls them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "../support/testutil.h"
#include "common/json.h"
#include "fake_cloud.h"

using namespace nimbra;
using fakes::FakeCloud;

namespace {

// Runs the built nimbra binary as a child process and calls its account operations over loopback
// HTTP, with a fake cloud service behind it. start() forks, execs the program and takes the port
// and token from the one line it prints; call() needs both, so start() must have succeeded first.
// Answer bodies are also appended to a log. The test walks one account from no session through
// login, points and logout, then searches that log for the session token and the relay key.
class ServedProgram {
public:
    ~ServedProgram() {
        // pid_ is -1 until fork() has run, and kill(-1) would signal every process the user may
        // signal, hence the guard. waitpid() reaps the child so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    // Starts `nimbra --serve` and reads its one line from stdout.
    bool start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            std::string exe = NIMBRA_BINARY_DIR "/nimbra";
            std::string flag = "--serve";
            char* argv[] = {exe.data(), flag.data(), nullptr};
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent's write end is closed by now, so if the child exits without printing, fgets()
        // gets end of file instead of waiting forever.
        FILE* f = ::fdopen(fds[0], "r");
        char line[512] = {0};
        bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        std::smatch m;
        std::string l(line);
        if (!got || !std::regex_match(l, m, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)")))
            return false;
        port_ = std::stoi(m[1]);
        token_ = m[2];
        return true;
    }
    json call(const std::string& op, const json& args) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60, 0);
        auto r = c.Post(("/call/" + op).c_str(), httplib::Headers{{"X-Bridge-Token", token_}}, args.dump(),
                        "application/json");
        // With no HTTP answer the error is a plain string, not an object with message and kind, so
        // it equals none of the expected answers.
        if (!r) return json{{"error", "no answer"}};
        log_ += r->body;
        return json::parse(r->body);
    }
    // Every answer so far.
    const std::string& log() const { return log_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
    mutable std::string log_;
};

}  // namespace

TEST(CloudServe, AccountOperationsThroughTheBridge) {
    test::TempHome home;
    FakeCloud cloud;
    ASSERT_TRUE(cloud.start());
    cloud.addAccount({.username = "shop1", .password = "pw1", .points = 50, .concLimit = 4});
    cloud.setRelays({{"r", "http://127.0.0.1:9/v1", "sk-serve"}});
    ::setenv("NIMBRA_CLOUD_URL", cloud.url().c_str(), 1);
    ::setenv("NIMBRA_CONNECTIVITY_URL", FakeCloud::closedPortURL().c_str(), 1);

    ServedProgram p;
    ASSERT_TRUE(p.start());
    EXPECT_EQ(p.call("Session", json::array()), json::parse(R"({"error":{"message":"未登录","kind":"login"}})"));
    EXPECT_EQ(p.call("Login", json::array({"shop1", "wrong"})), json::parse(R"({"error":{"message":"用户名或密码错误","kind":"login"}})"));
    EXPECT_EQ(p.call("Login", json::array({"shop1", "pw1"})),
              json::parse(R"({"result":{"username":"shop1","isAdmin":false,"token":"","maxConc":0,"concLimit":4}})"));
    EXPECT_EQ(p.call("Session", json::array())["result"]["username"], "shop1");
    // An image costs 10 points: 5 need exactly the 50 held and pass, 6 need 60. The check takes
    // nothing, so deducting 2 afterwards leaves 30.
    EXPECT_EQ(p.call("CheckPoints", json::array({5})), json::parse(R"({"result":null})"));
    EXPECT_EQ(p.call("CheckPoints", json::array({6})), json::parse(R"({"error":{"message":"积分不足：剩余 50 分，需要 60 分","kind":"balance"}})"));
    EXPECT_EQ(p.call("DeductPoints", json::array({2})), json::parse(R"({"result":null})"));
    auto b = p.call("Balance", json::array());
    EXPECT_EQ(b["result"]["points"], 30.0) << b.dump();
    EXPECT_EQ(b["result"]["totalImages"], 2);
    EXPECT_EQ(cloud.points("shop1"), 30);
    EXPECT_EQ(p.call("Logout", json::array()), json::parse(R"({"result":null})"));
    EXPECT_EQ(p.call("Balance", json::array()), json::parse(R"({"error":{"message":"请先登录","kind":"login"}})"));

    // The page never sees the token or the relay key.
    std::string seen = p.log();
    // One login succeeded, so one token exists; the wrong password produced none. The size check
    // also guards the [0] below.
    ASSERT_EQ(cloud.tokensOf("shop1").size(), 1u);
    EXPECT_EQ(seen.find(cloud.tokensOf("shop1")[0]), std::string::npos);
    EXPECT_EQ(seen.find("sk-serve"), std::string::npos);
}
