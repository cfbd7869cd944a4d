// The bridge token automation chooses for the real program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "../support/serve_testutil.h"
#include "../support/testutil.h"
#include "bridge/core.h"

using namespace nimbra;

// A guessable token ends the program at once with a clear message, before
// anything is served.
TEST(ServeToken, GuessableTokenIsRefusedAtStart) {
    test::TempHome home;
    for (const std::string& token : {std::string(32, '0'), std::string("0123456789abcdef0123456789abcdef"),
                                    std::string("not a token")}) {
        SCOPED_TRACE(token);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::setenv("NIMBRA_SERVE_TOKEN", token.c_str(), 1);
            ::execl(NIMBRA_BINARY_DIR "/nimbra", "nimbra", "--serve=0", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        FILE* f = ::fdopen(fds[0], "r");
        char line[512] = {0};
        bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        if (std::string(line).rfind("serving", 0) == 0) ::kill(pid, SIGTERM);  // it went on serving
        int st = 0;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(line).rfind("NIMBRA_SERVE_TOKEN 不可用：", 0), 0u) << line;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << "status " << st;
    }
}

TEST(ServeToken, ChosenRandomTokenIsUsed) {
    test::TempHome home;
    const std::string token = bridge::newBridgeToken();
    test::Served s;
    test::startServe(s, {}, {{"NIMBRA_SERVE_TOKEN", token}});
    EXPECT_EQ(s.token, token);
}
