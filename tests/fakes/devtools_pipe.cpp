/*
 * Plays the browser end of two one-way pipes: commands come in through cmdRead_, replies go out
 * through repWrite_, and the other two ends belong to the client. Bytes read gather in buffered_
 * until a NUL completes a command. A test either calls readCommand and write itself or lets serve
 * run that loop on its own thread. buffered_ and eof_ have no lock, so only one thread may read
 * commands at a time.
 */
#include "devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace nimbra::fakes {

namespace {
// Resetting the descriptor to -1 makes a second close a no-op, so the destructor can run after
// closeReplies or closeCommands.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

DevtoolsPipePeer::DevtoolsPipePeer() {
    int c[2], r[2];
    // O_CLOEXEC keeps the ends out of programs started later; an inherited copy of a write end
    // would hold back end of file.
    if (::pipe2(c, O_CLOEXEC) != 0 || ::pipe2(r, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    cmdRead_ = c[0];
    cmdWrite_ = c[1];
    repRead_ = r[0];
    repWrite_ = r[1];
}

DevtoolsPipePeer::~DevtoolsPipePeer() {
    stop_ = true;
    // The join comes before the closes because the thread still uses cmdRead_ and repWrite_.
    if (server_.joinable()) server_.join();
    closeReplies();
    closeCommands();
    closeFd(cmdWrite_);
    closeFd(repRead_);
}

// The member becomes -1, so the returned handle holds the descriptor and the destructor skips it.
platform::OwnedHandle DevtoolsPipePeer::takeClientWriteFd() { return platform::OwnedHandle(std::exchange(cmdWrite_, -1)); }
platform::OwnedHandle DevtoolsPipePeer::takeClientReadFd() { return platform::OwnedHandle(std::exchange(repRead_, -1)); }

std::optional<std::string> DevtoolsPipePeer::readCommand(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before reading, since one read can bring several commands: "a",
        // NUL, "b", NUL gives "a" now and "b" on the next call.
        if (auto nul = buffered_.find('\0'); nul != std::string::npos) {
            auto cmd = buffered_.substr(0, nul);
            buffered_.erase(0, nul + 1);
            return cmd;
        }
        if (cmdRead_ < 0) return std::nullopt;
        // The remaining time is worked out anew each round, so pieces of a command or interrupted
        // waits don't extend the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{cmdRead_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char buf[4096];
        ssize_t got = ::read(cmdRead_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // This also ends the loop in serve. A command cut off before its NUL stays in
            // buffered_ and is not returned.
            eof_ = true;
            return std::nullopt;
        }
        buffered_.append(buf, static_cast<size_t>(got));
    }
}

bool DevtoolsPipePeer::commandsEnded(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (cmdRead_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{cmdRead_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t got = ::read(cmdRead_, buf, sizeof buf);
        if (got == 0) return true;
        // Commands that arrive while waiting for the end are kept for a later readCommand.
        if (got > 0) buffered_.append(buf, static_cast<size_t>(got));
    }
    return false;
}

void DevtoolsPipePeer::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A pipe may take only part of the bytes, so the loop goes on with the rest.
        ssize_t n = ::write(repWrite_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to the client failed");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void DevtoolsPipePeer::closeReplies() { closeFd(repWrite_); }
void DevtoolsPipePeer::closeCommands() { closeFd(cmdRead_); }

void DevtoolsPipePeer::serve(std::function<json(const json& command)> answer) {
    server_ = std::thread([this, answer = std::move(answer)] {
        // A client gone mid-answer: EPIPE, not the end of the test program.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        while (!stop_ && !eof_) {
            // The short wait lets the loop look at stop_ about every 50 ms while no command comes.
            auto text = readCommand(std::chrono::milliseconds(50));
            if (!text) continue;
            auto cmd = json::parse(*text, nullptr, false);
            if (!cmd.is_object()) continue;
            json reply = {{"id", cmd.value("id", 0)}};
            if (cmd.contains("sessionId")) reply["sessionId"] = cmd["sessionId"];
            auto r = answer(cmd);
            // For id 7, an answer of {"error": E} is sent as {"id":7,"error":E}; other answers go
            // under "result".
            if (r.is_object() && r.contains("error")) reply["error"] = r["error"];
            else reply["result"] = r;
            auto out = reply.dump();
            out.push_back('\0');
            try {
                write(out);
            } catch (const std::exception&) {
                break;
            }
        }
    });
}

}  // namespace nimbra::fakes
