#include "bridge/core.h"

#include <sodium.h>

#include <thread>

namespace nimbra::bridge {

const char* const kPageCSP =
    "default-src 'self'; script-src 'self'; connect-src 'self'; img-src * data: blob:; "
    "style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

const std::vector<std::pair<std::string, std::string>>& pageHeaders(const std::string& csp) {
    static const std::vector<std::pair<std::string, std::string>> standard = {
        {"Content-Security-Policy", kPageCSP}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    if (csp == kPageCSP) return standard;
    thread_local std::vector<std::pair<std::string, std::string>> custom;
    custom = standard;
    custom[0].second = csp;
    return custom;
}

std::string newBridgeToken() {
    unsigned char b[24];
    randombytes_buf(b, sizeof b);
    char hex[sizeof b * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, b, sizeof b);
    return hex;
}

bool tokenEquals(std::string_view given, std::string_view token) {
    if (given.size() != token.size() || token.empty()) return false;
    return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

Result<json> parseCallArgs(std::string_view text) {
    if (text.size() > kMaxCallBody) return err("参数过大（超过 {} MiB）", kMaxCallBody >> 20);
    if (jsonNestsDeeperThan(text, kMaxArgsDepth)) return err("参数嵌套过深（超过 {} 层）", kMaxArgsDepth);
    auto args = json::parse(text, nullptr, false);
    if (args.is_discarded() || !args.is_array()) return Error("参数必须是 JSON 数组");
    return args;
}

std::string answerText(const Result<Reply>& r, uint64_t id) {
    std::string out = "{";
    if (id > 0) out += "\"id\":" + std::to_string(id) + ",";
    if (r.ok()) {
        if (auto* raw = std::get_if<RawJson>(&r.value())) out.reserve(out.size() + raw->text.size() + 12);
        out += "\"result\":";
        appendReply(out, r.value());
    } else {
        out += "\"error\":";
        appendJsonString(out, r.errorText());
    }
    out += '}';
    return out;
}

CallExecutor::~CallExecutor() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.wait(lk, [this] { return running_ == 0; });
}

bool CallExecutor::run(std::function<void()> job) {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return false;
        running_++;
    }
    try {
        std::thread([this, job = std::move(job)]() mutable {
            job();
            // Nothing of the call may outlive the count: a host waiting for
            // zero frees what the job refers to.
            job = nullptr;
            std::lock_guard lk(mu_);
            if (--running_ == 0) cv_.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lk(mu_);
        if (--running_ == 0) cv_.notify_all();
        return false;
    }
    return true;
}

bool CallExecutor::start(std::string name, json args, std::function<void(Result<Reply>)> done) {
    return run([this, name = std::move(name), args = std::move(args), done = std::move(done)] {
        done(reg_.invoke(name, args));
    });
}

bool CallExecutor::shutdown(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    stopping_ = true;
    return cv_.wait_for(lk, timeout, [this] { return running_ == 0; });
}

size_t CallExecutor::running() const {
    std::lock_guard lk(mu_);
    return running_;
}

}  // namespace nimbra::bridge
