// Running child processes from tests: start, wait with a bound, collect output.
// Linux: posix_spawn and waitpid. Windows: the program's own process seam
// (platform::startProcess, Process::alive and kill); what a child writes to
// standard error is its output there (the seam gives a child no standard
// output of ours).
#pragma once
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "platform/files.h"
#include "platform/platform.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace nimbra::test {

#ifndef _WIN32
struct Child {
    pid_t pid = -1;
    int outFd = -1;  // stdout and stderr together
};

inline Child spawnChild(const std::vector<std::string>& argv, bool captureOutput = true) {
    Child c;
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (captureOutput && ::pipe2(fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (::posix_spawn(&c.pid, a[0], &fa, nullptr, a.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (fds[1] >= 0) ::close(fds[1]);
    c.outFd = fds[0];
    return c;
}

struct Finished {
    bool exited = false;  // false: killed by a signal or timed out
    int status = -1;      // exit status when exited
    int signal = 0;
    std::string output;
};

// Waits up to `limit`; a child still running then is killed.
inline Finished waitChild(Child& c, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Finished f;
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (c.outFd >= 0) {
        char buf[4096];
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{c.outFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::read(c.outFd, buf, sizeof buf);
            if (n <= 0) break;
            f.output.append(buf, static_cast<size_t>(n));
        }
        ::close(c.outFd);
        c.outFd = -1;
    }
    int ws = 0;
    while (true) {
        pid_t r = ::waitpid(c.pid, &ws, WNOHANG);
        if (r == c.pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &ws, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(ws)) {
        f.exited = true;
        f.status = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        f.signal = WTERMSIG(ws);
    }
    c.pid = -1;
    return f;
}

// Ends a child at once (its waitChild then reports the signal).
inline void killChild(const Child& c) {
    if (c.pid > 0) ::kill(c.pid, SIGKILL);
}

#else
struct Child {
    int pid = -1;
    platform::Process process;
    std::filesystem::path outFile;  // its standard error, when captured
};

// The exit status of the process with this id, which must still be held
// open (Process keeps its handle); -1 when it cannot be read
// (tests/windows/child_status.cpp).
int childExitStatus(int pid);

inline Child spawnChild(const std::vector<std::string>& argv, bool captureOutput = true) {
    static std::atomic<unsigned> counter{0};
    Child c;
    platform::StartOptions o;
    o.detached = false;
    if (captureOutput) {
        c.outFile = std::filesystem::temp_directory_path() /
                    ("nimbra-child-" + std::to_string(platform::currentProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1)) + ".txt");
        o.stderrFile = c.outFile;
    }
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto p = platform::startProcess(pathFromUtf8(argv[0]), args, o);
    if (!p.ok()) return c;
    c.process = *p;
    c.pid = c.process.id();
    return c;
}

struct Finished {
    bool exited = false;  // false: killed or timed out
    int status = -1;      // exit status when exited
    int signal = 0;       // 9 when it was ended here
    std::string output;
};

inline Finished waitChild(Child& c, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Finished f;
    if (!c.process) return f;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (c.process.alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (c.process.alive()) {
        c.process.kill();
        while (c.process.alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        f.signal = 9;
    } else {
        f.status = childExitStatus(c.pid);
        f.exited = f.status >= 0;
    }
    if (!c.outFile.empty()) {
        f.output = readFile(c.outFile).valueOr("");
        std::error_code ec;
        std::filesystem::remove(c.outFile, ec);
    }
    c.process = platform::Process();
    c.pid = -1;
    return f;
}

inline void killChild(const Child& c) {
    if (c.process) c.process.kill();
}

#endif

inline Finished runChild(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto c = spawnChild(argv);
    return waitChild(c, limit);
}

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) { return readFile(p).valueOr(""); }

// Polls until `pred` holds or the bound passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

}  // namespace nimbra::test
