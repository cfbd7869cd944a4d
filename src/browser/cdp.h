// DevTools-protocol client over the browser's debugging pipe.
//
// A browser started with "--remote-debugging-pipe" reads commands from its
// descriptor 3 and writes replies and events to its descriptor 4, each
// message a JSON text ended by a NUL byte. Unlike a debugging port, nothing
// else on the machine can reach it.
//
// A Connection talks to the browser over the two pipe ends; a Session is a
// flattened attachment to one page target on it. Commands may be sent from
// any thread: they are serialised on the connection's own I/O thread, and each
// caller waits for its reply with its own time-out. Once the pipe closes every
// pending and every later command fails with the reason.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/platform.h"

namespace nimbra::cdp {

using Duration = std::chrono::milliseconds;
// A time-out of zero means "no time-out": the command waits until it is
// answered or the connection ends.
inline constexpr Duration kNoTimeout{0};

struct Event {
    std::string sessionId;  // empty for browser-level events
    std::string method;
    json params;
};

// One message from the browser, decoded: the reply to command `id` (its
// result, or its error's text) or an event. Anything else is ignored.
struct Incoming {
    enum class Kind { Ignored, Reply, Event };
    Kind kind = Kind::Ignored;
    int64_t id = 0;
    bool failed = false;
    std::string error;           // "message (data)", when failed
    json result = json::object();  // the reply's "result", {} when absent
    Event event;
};
Incoming parseIncoming(std::string_view text);

// Replies to evaluations carry whole page results; events may carry page
// data. Far above anything this program exchanges, but bounded: a longer
// message ends the connection with an error.
inline constexpr size_t kMaxMessage = 256u << 20;

class Connection {
public:
    struct Impl;
    // Talks over our ends of the browser's pipes (platform::childPipe):
    // commands are written to `write`, replies and events read from `read`.
    // Takes both (closed on failure too); they must reach no other child.
    // Nothing is exchanged yet: the first command shows whether the browser
    // answers.
    static Result<std::shared_ptr<Connection>> openPipe(platform::OwnedHandle write, platform::OwnedHandle read,
                                                        size_t maxMessage = kMaxMessage);
    ~Connection();

    // Sends one command and waits for its result ("result" member of the reply).
    Result<json> call(const std::string& method, const json& params, const std::string& sessionId, Duration timeout);

    using Listener = std::function<void(const Event&)>;
    // Listeners run on the I/O thread; they must not block or send commands
    // and wait for them.
    uint64_t listen(Listener l);
    void unlisten(uint64_t id);

    // Closes our pipe ends; pending commands fail at once. A browser whose
    // pipe closes ends itself.
    void close();
    bool closed() const;
    std::string closeReason() const;

    explicit Connection(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path = "/";
    bool secure = false;
    bool httpOnly = false;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // Target.attachToTarget with flatten:true.
    static Result<std::shared_ptr<Session>> attach(std::shared_ptr<Connection> conn, const std::string& targetId,
                                                   Duration timeout);
    ~Session();

    Result<json> call(const std::string& method, const json& params, Duration timeout);
    // Runtime.evaluate awaiting a promise, result returned by value. A thrown
    // exception or a rejected promise is an error with the exception's text.
    Result<json> evaluate(const std::string& expression, Duration timeout);
    // Page.navigate, then waits for the page's load event. A navigation the
    // browser refuses (network error text) is an error.
    Status navigate(const std::string& url, Duration timeout);
    Status setCookie(const Cookie& c, Duration timeout);
    Status bringToFront(Duration timeout);
    // Registers the script for every new document and runs it once in the
    // current one.
    Status addScriptOnNewDocument(const std::string& source, Duration timeout);

    // True once the tab was detached or destroyed, or the connection closed.
    bool ended() const;
    // Ends the session by closing its connection (the browser then quits).
    void end();

    const std::string& targetId() const { return targetId_; }
    const std::string& sessionId() const { return sessionId_; }
    const std::shared_ptr<Connection>& connection() const { return conn_; }

    Session(std::shared_ptr<Connection> conn, std::string targetId, std::string sessionId);

private:
    std::shared_ptr<Connection> conn_;
    std::string targetId_;
    std::string sessionId_;
    uint64_t listenerId_ = 0;
    std::shared_ptr<std::atomic<bool>> detached_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex pageMu_;
    bool pageEnabled_ = false;
};

}  // namespace nimbra::cdp
