// What both bridge hosts share: the page's headers and Content-Security-
// Policy, the token, one result format, and the executor that runs calls.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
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
// Constant-time comparison of the whole texts.
bool tokenEquals(std::string_view given, std::string_view token);

// Bounds of one call's arguments in every host. The page's largest call is a
// chunk of generated images as data URLs; its deepest nests a few levels.
constexpr size_t kMaxCallBody = 160u << 20;
constexpr int kMaxArgsDepth = 512;
// A call's argument list: a JSON array nested at most kMaxArgsDepth deep.
// The error is the text for the caller.
Result<json> parseCallArgs(std::string_view text);

// One result format: {"result": value} or {"error": "text"}, as JSON text;
// `id` > 0 adds "id". Encoded replies go in as they are; invalid UTF-8 in
// strings is replaced, never thrown.
std::string answerText(const Result<Reply>& r, uint64_t id = 0);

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
