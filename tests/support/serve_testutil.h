// A real `nimbra --serve` process for tests, and the address it prints.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

// Starts the built program as a child with a merged environment, and reads the port and token from
// the line it prints. The caller owns a Served, which startServe fills in and whose destructor
// ends the child.
extern char** environ;

namespace nimbra::test {

struct Served {
    pid_t pid = -1;
    int port = 0;
    std::string token;
    ~Served() {
        // The check matters: kill with pid -1 would signal every process this user may signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st;
            ::waitpid(pid, &st, 0);
        }
    }
    bool alive() const {
        int st;
        // With WNOHANG, 0 means the child is still running.
        return pid > 0 && ::waitpid(pid, &st, WNOHANG) == 0;
    }
};

// Starts `nimbra --serve` with `extra` arguments and `env` over this
// process's environment (an empty value removes the variable), then reads
// its one line from stdout.
inline void startServe(Served& s, const std::vector<std::string>& extra = {},
                       const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; e++) {
        std::string kv(*e);
        // Split at the first '=', since a value may hold more of them.
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) {
        if (v.empty())
            all.erase(k);
        else
            all[k] = v;
    }
    std::vector<std::string> envText;
    for (auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once envText is complete, as growing it could move the strings.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{NIMBRA_BINARY_DIR "/nimbra", "--serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Stored in s at once, so the destructor still ends the child if a later ASSERT returns early.
    s.pid = ::fork();
    if (s.pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[512] = {0};
    // Null when the child ends without printing, for example after a failed execve.
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    std::smatch m;
    std::string l(line);
    ASSERT_TRUE(std::regex_match(l, m, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)"))) << l;
    s.port = std::stoi(m[1]);
    s.token = m[2];
}

}  // namespace nimbra::test
