#include "bridge/core.h"

#include "common/embedded.h"
#include "common/strings.h"
#include "platform/platform.h"

#include <libdeflate.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <memory>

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

namespace {
// Shannon entropy, in bits, of the symbols as they occur in `v`, times their
// count: an estimate from the text alone (a random hex digit gives 4 bits).
double entropyBits(const std::vector<int>& v) {
    if (v.empty()) return 0;
    int counts[16] = {};
    for (int x : v) counts[x]++;
    double bits = 0, n = static_cast<double>(v.size());
    for (int c : counts)
        if (c) bits -= c * std::log2(c / n);
    return bits;
}
}  // namespace

Status checkChosenToken(std::string_view token) {
    if (token.size() < 32 || token.size() > 128 ||
        token.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return Error("应为 32 到 128 位十六进制数字");
    std::vector<int> digits, steps;
    for (char c : token) digits.push_back(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    for (size_t i = 1; i < digits.size(); i++) steps.push_back((digits[i] - digits[i - 1] + 16) % 16);
    // A pattern repeated: the text equals itself shifted by the pattern's length.
    bool periodic = false;
    for (size_t p = 1; p <= digits.size() / 2 && !periodic; p++)
        periodic = std::equal(digits.begin() + static_cast<std::ptrdiff_t>(p), digits.end(), digits.begin());
    // 32 random digits come out near 117 bits both ways (under 85 in none
    // of 10^5 draws): 64 refuses patterns, not chance.
    constexpr double kMinBits = 64;
    if (periodic || entropyBits(digits) < kMinBits || entropyBits(steps) < kMinBits)
        return Error("随机性不足，请用随机生成的令牌（例如 openssl rand -hex 24）");
    return okStatus();
}

bool tokenEquals(std::string_view given, std::string_view token) {
    if (given.size() != token.size() || token.empty()) return false;
    return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

Result<json> parseCallArgs(std::string_view text) {
    if (text.size() > kMaxCallBody) return err(ErrorKind::invalid, "参数过大（超过 {} MiB）", kMaxCallBody >> 20);
    if (jsonNestsDeeperThan(text, kMaxArgsDepth))
        return err(ErrorKind::invalid, "参数嵌套过深（超过 {} 层）", kMaxArgsDepth);
    auto args = json::parse(text, nullptr, false);
    if (args.is_discarded() || !args.is_array()) return Error(ErrorKind::invalid, "参数必须是 JSON 数组");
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
        appendErrorJson(out, r.error());
    }
    out += '}';
    return out;
}

void appendErrorJson(std::string& out, const Error& e) {
    out += "{\"message\":";
    appendJsonString(out, e.message);
    out += ",\"kind\":\"";
    out += kindName(e.kind);
    out += "\"}";
}

std::string errorJson(const Error& e) {
    std::string out;
    appendErrorJson(out, e);
    return out;
}

std::string resultText(Reply&& r) {
    if (auto* raw = std::get_if<RawJson>(&r)) return std::move(raw->text);
    std::string out;
    appendReply(out, r);
    return out;
}

std::optional<std::string> ParkedReplies::park(Body&& body) {
    auto now = std::chrono::steady_clock::now();
    std::string id = newBridgeToken();
    std::lock_guard lk(mu_);
    sweep(now);
    if (body.data.size() > maxBytes_ - std::min(bytes_, maxBytes_)) return std::nullopt;
    bytes_ += body.data.size();
    items_[id] = Entry{std::move(body), now};
    return id;
}

std::optional<ParkedReplies::Body> ParkedReplies::take(std::string_view id) {
    std::lock_guard lk(mu_);
    sweep(std::chrono::steady_clock::now());
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    Body out = std::move(it->second.body);
    bytes_ -= out.data.size();
    items_.erase(it);
    return out;
}

size_t ParkedReplies::bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
}

void ParkedReplies::dropExpired() {
    std::lock_guard lk(mu_);
    sweep(std::chrono::steady_clock::now());
}

void ParkedReplies::sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = items_.begin(); it != items_.end();) {
        if (now - it->second.at > keep_) {
            bytes_ -= it->second.body.data.size();
            it = items_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {
struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
// Gzip of `in`, or nullopt when it is not below `limit` bytes.
std::optional<std::string> gzipBelow(libdeflate_compressor* c, std::string_view in, size_t limit) {
    std::string out(std::min(libdeflate_gzip_compress_bound(c, in.size()), limit), '\0');
    size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
    if (n == 0) return std::nullopt;
    out.resize(n);
    out.shrink_to_fit();
    return out;
}
}  // namespace

std::optional<std::string> gzipIfWorthIt(std::string_view text) {
    // Level 1: a product list of 60 MB shrinks to 5 % in under 0.1 s; higher
    // levels take twice as long for a few percent less.
    std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(1));
    if (!c) return std::nullopt;
    auto limit = [](size_t n) { return n - n * 3 / 10; };
    constexpr size_t kSample = 1u << 20;
    if (text.size() > 2 * kSample && !gzipBelow(c.get(), text.substr(0, kSample), limit(kSample)))
        return std::nullopt;
    return gzipBelow(c.get(), text, limit(text.size()));
}

std::string shimScript(std::string_view file, const std::vector<std::pair<std::string, std::string>>& values) {
    const auto* f = embedded::resourceFile(file);
    const auto* shared = embedded::resourceFile("bridge_shared.js");
    if (!f || !shared) return {};
    std::string s(f->data);
    for (const auto& [name, value] : values) s = replaceAll(s, "__" + name + "__", value);
    // Last: the shared part is not a template.
    return replaceAll(s, "/*SHARED*/", shared->data);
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
    bool started = platform::runOnNewThread([this, job = std::move(job)]() mutable {
        job();
        // Nothing of the call may outlive the count: a host waiting for
        // zero frees what the job refers to.
        job = nullptr;
        std::lock_guard lk(mu_);
        if (--running_ == 0) cv_.notify_all();
    });
    if (!started) {
        std::lock_guard lk(mu_);
        if (--running_ == 0) cv_.notify_all();
    }
    return started;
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
