// What both bridge hosts share: the page's headers and Content-Security-
// Policy, the token, one result format, and the executor that runs calls.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/registry.h"
#include "common/json.h"
#include "common/result.h"

namespace nimbra {

// What a host hands the program once the page can run: quit may be called
// from any thread.
struct WindowContext {
    std::function<void()> quit;
};

namespace bridge {

// Content-Security-Policy of the page in every host.
extern const char* const kPageCSP;
// Headers every page file is served with (the policy included).
const std::vector<std::pair<std::string, std::string>>& pageHeaders(const std::string& csp = kPageCSP);

// Random per-run secret that proves a call comes from the page's own shim.
std::string newBridgeToken();
// A token chosen from outside (automation fixing it across a restart): 32 to
// 128 hex digits that look random. Refused: other text, and tokens with too
// little entropy (one digit repeated, a short pattern repeated, a run such as
// 0123456789abcdef...). The error is the text for the console.
Status checkChosenToken(std::string_view token);
// Constant-time comparison of the whole texts.
bool tokenEquals(std::string_view given, std::string_view token);

// Bounds of one call's arguments in every host. The page's largest call is a
// chunk of generated images as data URLs; its deepest nests a few levels.
constexpr size_t kMaxCallBody = 160u << 20;
constexpr int kMaxArgsDepth = 512;
// A call's argument list: a JSON array nested at most kMaxArgsDepth deep.
// The error is the text for the caller.
Result<json> parseCallArgs(std::string_view text);

// One result format: {"result": value} or {"error": {"message": text,
// "kind": word}} (kindName), as JSON text; `id` > 0 adds "id". Encoded
// replies go in as they are; invalid UTF-8 in strings is replaced, never
// thrown.
std::string answerText(const Result<Reply>& r, uint64_t id = 0);
// The error part alone: {"message": text, "kind": word}.
void appendErrorJson(std::string& out, const Error& e);
std::string errorJson(const Error& e);

// A successful result as JSON text; an encoded reply's text is moved, not
// copied.
std::string resultText(Reply&& r);

// Results larger than this do not ride in the ordinary answer (the window
// host's script reply, the serve host's poll): they are parked under a
// one-time id and the page's shim fetches and parses them in pieces.
constexpr size_t kParkAbove = 256 * 1024;
// Bytes all parked results may hold together; past it a result goes the
// ordinary way.
constexpr size_t kMaxParkedBytes = 512u << 20;
// A parked result the page has not fetched by then (a reload in between) goes.
constexpr auto kParkedKept = std::chrono::minutes(2);

// Results kept for one fetch each. Thread-safe.
class ParkedReplies {
public:
    struct Body {
        std::string data;
        bool gzip = false;  // data is a gzip stream of the JSON text
    };
    explicit ParkedReplies(size_t maxBytes = kMaxParkedBytes, std::chrono::steady_clock::duration keep = kParkedKept)
        : maxBytes_(maxBytes), keep_(keep) {}
    // Its id (random, 48 hex digits), or nullopt when the cap is reached.
    std::optional<std::string> park(Body&& body);  // left as it was on nullopt
    // The body once; nullopt for an unknown, taken or expired id.
    std::optional<Body> take(std::string_view id);
    size_t bytes() const;
    // Frees what has waited too long (park and take do this too).
    void dropExpired();

private:
    void sweep(std::chrono::steady_clock::time_point now);  // mu_ held
    struct Entry {
        Body body;
        std::chrono::steady_clock::time_point at;
    };
    const size_t maxBytes_;
    const std::chrono::steady_clock::duration keep_;
    mutable std::mutex mu_;
    std::map<std::string, Entry, std::less<>> items_;
    size_t bytes_ = 0;
};

// `text` as a gzip stream when that makes it at least 30 % smaller (checked
// on a sample first, so incompressible data such as base64 images costs
// little); nullopt otherwise.
std::optional<std::string> gzipIfWorthIt(std::string_view text);

// A bridge shim from the resources (bridge_serve.js, bridge_window.js):
// each `__NAME__` replaced by its value (JSON text), then bridge_shared.js
// in place of /*SHARED*/. bridge_shared.js holds what both shims share: the
// Error a failed call rejects with (its message the backend's text, its kind
// the error's kind), and `readAnswer(stream)`, which reads a large result's
// bytes from a ReadableStream and resolves with its value. A list written
// one element per line ("[\n{...},\n{...}\n]") is parsed a batch of lines
// at a time, and the reader yields to the page's event loop every few
// milliseconds, so frames go on while tens of megabytes arrive; any other
// text is parsed whole at the end.
std::string shimScript(std::string_view file, const std::vector<std::pair<std::string, std::string>>& values = {});

// Runs each call on a thread of its own as soon as it arrives, and knows
// which are running, so a host can wait for them before it frees what they
// use (the registry, the units behind it).
class CallExecutor {
public:
    explicit CallExecutor(const Registry& reg) : reg_(reg) {}
    ~CallExecutor();  // refuses new calls and waits for the running ones
    CallExecutor(const CallExecutor&) = delete;
    CallExecutor& operator=(const CallExecutor&) = delete;

    const Registry& registry() const { return reg_; }
    // Starts `name` with `args`; `done` receives the result on the call's
    // thread. False (and `done` never called) when the executor is shutting
    // down or no thread could be started.
    bool start(std::string name, json args, std::function<void(Result<Reply>)> done);
    // The same for any job (a host that decodes the arguments on the call's
    // thread).
    bool run(std::function<void()> job);
    // Refuses new calls; waits up to `timeout` for the running ones. True
    // when none is left running.
    bool shutdown(std::chrono::milliseconds timeout);
    size_t running() const;

private:
    const Registry& reg_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace bridge
}  // namespace nimbra
