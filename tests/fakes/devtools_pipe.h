// The browser's side of a DevTools pipe, for tests of the client: reads the
// NUL-ended commands the client writes and writes whatever bytes a test wants
// it to receive (whole messages, pieces of one, several at once).
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "platform/platform.h"

namespace nimbra::fakes {

class DevtoolsPipePeer {
public:
    DevtoolsPipePeer();
    ~DevtoolsPipePeer();
    DevtoolsPipePeer(const DevtoolsPipePeer&) = delete;
    DevtoolsPipePeer& operator=(const DevtoolsPipePeer&) = delete;

    // The client's ends (for cdp::Connection::openPipe), handed over once.
    platform::OwnedHandle takeClientWriteFd();
    platform::OwnedHandle takeClientReadFd();

    // The next command, raw (without its NUL); nothing when none arrives in
    // time or the client closed its end.
    std::optional<std::string> readCommand(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True once the client closed its command end (what the browser sees).
    bool commandsEnded(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void write(std::string_view bytes);
    void closeReplies();   // the browser's output ends
    void closeCommands();  // the browser stops reading

    // Answers every command on a thread of its own: `answer` gets the
    // command and returns the reply's "result", or an object with an
    // "error" member sent as the reply's error.
    void serve(std::function<json(const json& command)> answer);

private:
    int cmdRead_ = -1, cmdWrite_ = -1, repRead_ = -1, repWrite_ = -1;
    std::string buffered_;
    bool eof_ = false;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

}  // namespace nimbra::fakes
