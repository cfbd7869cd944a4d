/*
 * Answers chat-completion POSTs on a loopback HTTP server with scripted replies and keeps a record
 * of the requests. A reply comes from the first matching rule, else from the queue, else from the
 * default; an echo reply is then filled in with the title found in the prompt. The script is set
 * through the FakeChat methods or the /_fake/ routes, and both change the same Impl. Its mutex
 * guards rules, queue, default and records, because handlers can run while a test calls in; the
 * in-flight counters are atomic instead.
 */
#include "fake_chat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "common/strings.h"
#include "fake_httpserver.h"

namespace nimbra::fakes {

ChatReply ChatReply::content(const std::string& text) {
    json j = {{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"choices", json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})}};
    return {200, "application/json", j.dump()};
}

ChatReply ChatReply::error(int status, const std::string& message) {
    return {status, "application/json",
            json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump()};
}

ChatReply ChatReply::raw(int status, std::string body, std::string contentType) {
    return {status, std::move(contentType), std::move(body)};
}

// Stores only the two affixes and leaves the body empty, since the title is not known until
// handle() has a request.
ChatReply ChatReply::echoTitle(std::string before, std::string after) {
    ChatReply r;
    r.echo = true;
    r.before = std::move(before);
    r.after = std::move(after);
    return r;
}

// Missing or wrongly typed fields fall back to defaults: {"kind":"error"} gives status 500 with an
// empty message. A kind that is absent or not listed here gives a normal completion holding
// "text".
ChatReply ChatReply::fromJson(const json& j) {
    auto str = [&](const char* k) { return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
    auto num = [&](const char* k, int def) { return j.is_object() && j.contains(k) && j[k].is_number() ? j[k].get<int>() : def; };
    auto kind = str("kind");
    ChatReply r;
    if (kind == "error") {
        r = error(num("status", 500), str("message"));
    } else if (kind == "raw") {
        r = raw(num("status", 200), str("body"), j.contains("contentType") ? str("contentType") : "application/json");
    } else if (kind == "echo") {
        r = echoTitle(str("before"), str("after"));
    } else {
        r = content(str("text"));
    }
    // Out-of-range delays are pulled in: -5 becomes 0 and 90000 becomes 60000.
    r.delayMs = std::clamp(num("delayMs", 0), 0, 60000);
    return r;
}

// Header names compare without regard to case, and the first match wins. An absent header and an
// empty one both give an empty string.
std::string ChatRequest::header(const std::string& name) const {
    auto want = toLowerASCII(name);
    for (const auto& [k, v] : headers)
        if (toLowerASCII(k) == want) return v;
    return {};
}

namespace {
// Each level is checked before use, so a malformed body or a short message list gives an empty
// string instead of an exception. Content that is not a plain string, such as a list of parts,
// also counts as empty.
std::string messageField(const json& parsed, size_t i, const char* key) {
    if (!parsed.is_object()) return {};
    auto it = parsed.find("messages");
    if (it == parsed.end() || !it->is_array() || i >= it->size()) return {};
    const json& m = (*it)[i];
    if (!m.is_object() || !m.contains(key) || !m[key].is_string()) return {};
    return m[key].get<std::string>();
}

// The input title as both built-in modes state it in the user prompt, or
// nothing.
std::string inputLine(const std::string& user) {
    static const std::string kMark = "- 商品原標題：";
    auto at = user.find(kMark);
    if (at == std::string::npos) return {};
    auto start = at + kMark.size();
    auto end = user.find('\n', start);
    // The title runs to the end of its line, or to the end of the prompt when no newline follows.
    return user.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string inputTitle(const std::string& user) {
    std::string t = inputLine(user);
    if (trimSpace(t).empty()) return "預設標題";
    // Drop 【…】 groups, as the prompts ask.
    static const std::string kOpen = "【", kClose = "】";
    // "【新品】杯子" becomes "杯子". The closing mark is searched for from the opening one, so a stray 】
    // earlier in the title is not taken as its end. An opening mark without a close stays in the
    // text and must end the loop, which would otherwise find it again forever.
    for (size_t o; (o = t.find(kOpen)) != std::string::npos;) {
        auto c = t.find(kClose, o);
        if (c == std::string::npos) break;
        t.erase(o, c + kClose.size() - o);
    }
    return trimSpace(t);
}

struct Rule {
    std::string match;
    ChatReply reply;
    // Negative means no limit and a positive value counts down with each use. At 0 the rule stays
    // in the list but is passed over.
    int times = -1;
};
}  // namespace

std::string ChatRequest::role(size_t i) const { return messageField(parsed, i, "role"); }
std::string ChatRequest::content(size_t i) const { return messageField(parsed, i, "content"); }

struct FakeChat::Impl {
    LoopbackServer srv;
    mutable std::mutex mu;
    std::vector<Rule> rules;
    std::deque<ChatReply> queue;
    ChatReply def = ChatReply::content("預設標題");
    std::vector<ChatRequest> records;
    std::atomic<int> inFlight{0}, maxInFlight{0};

    // Rules are tried in the order they were added, and the first match uses up one of its times.
    // Queued replies are handed out once each and only when no rule matches, so a matching rule
    // leaves the queue untouched.
    ChatReply pick(const std::string& user) {
        // Rules look at the input title, not at the examples around it.
        std::string line = inputLine(user);
        // A prompt without the title line is searched as a whole, so rules also work with
        // free-form prompts.
        const std::string& where = line.empty() ? user : line;
        std::lock_guard<std::mutex> lk(mu);
        for (auto& r : rules) {
            // An empty match would be found in every text, so such a rule is skipped and does not
            // act as a catch-all.
            if (r.times == 0 || r.match.empty() || where.find(r.match) == std::string::npos) continue;
            if (r.times > 0) r.times--;
            return r.reply;
        }
        if (!queue.empty()) {
            auto r = std::move(queue.front());
            queue.pop_front();
            return r;
        }
        return def;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        int now = ++inFlight;
        // Raises the maximum without a lock. A failed exchange reloads m: if now is 3 and another
        // request has just stored 4, m becomes 4 and the loop ends without lowering it.
        for (int m = maxInFlight.load(); now > m && !maxInFlight.compare_exchange_weak(m, now);) {
        }
        ChatRequest rec;
        rec.path = req.path;
        for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
        rec.body = req.body;
        rec.parsed = json::parse(req.body, nullptr, false);
        // The second message is taken as the user prompt, whatever its role says.
        ChatReply reply = pick(rec.content(1));
        // Sleeping happens outside the mutex, so other requests are served meanwhile and
        // overlapping ones show up in maxInFlight.
        if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        if (reply.echo) {
            auto delay = reply.delayMs;
            reply = ChatReply::content(reply.before + inputTitle(rec.content(1)) + reply.after);
            reply.delayMs = delay;
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType.c_str());
        rec.status = reply.status;
        {
            std::lock_guard<std::mutex> lk(mu);
            // Recorded after the delay, so the records follow the order in which replies were
            // prepared, and a request still waiting is not yet counted.
            records.push_back(std::move(rec));
        }
        --inFlight;
    }
};

FakeChat::FakeChat() : impl_(std::make_unique<Impl>()) {
    auto* d = impl_.get();
    auto& s = d->srv.http();
    // The leading .* accepts any path prefix, such as /v1.
    s.Post(R"(.*/chat/completions)", [d](const httplib::Request& req, httplib::Response& res) { d->handle(req, res); });
    auto parse = [](const httplib::Request& req, json& out, httplib::Response& res) {
        out = json::parse(req.body, nullptr, false);
        if (out.is_discarded()) {
            res.status = 400;
            return false;
        }
        return true;
    };
    s.Post("/_fake/rules", [d, parse](const httplib::Request& req, httplib::Response& res) {
        json j;
        // Only a body that is not JSON gets the 400 from parse; one that parses but is not an
        // array adds no rules.
        if (!parse(req, j, res) || !j.is_array()) return;
        std::lock_guard<std::mutex> lk(d->mu);
        for (auto& r : j) {
            // Without "times" a rule has no limit.
            // {"match":"杯","kind":"error","status":429,"times":2} fails two matching requests, and
            // later ones fall through to the next rule, the queue or the default.
            int times = r.is_object() && r.contains("times") && r["times"].is_number() ? r["times"].get<int>() : -1;
            d->rules.push_back({r.value("match", ""), ChatReply::fromJson(r), times});
        }
        res.set_content("{}", "application/json");
    });
    s.Post("/_fake/queue", [d, parse](const httplib::Request& req, httplib::Response& res) {
        json j;
        if (!parse(req, j, res) || !j.is_array()) return;
        std::lock_guard<std::mutex> lk(d->mu);
        for (auto& r : j) d->queue.push_back(ChatReply::fromJson(r));
        res.set_content("{}", "application/json");
    });
    s.Post("/_fake/default", [d, parse](const httplib::Request& req, httplib::Response& res) {
        json j;
        if (!parse(req, j, res) || !j.is_object()) return;
        std::lock_guard<std::mutex> lk(d->mu);
        d->def = ChatReply::fromJson(j);
        res.set_content("{}", "application/json");
    });
    s.Post("/_fake/reset", [this](const httplib::Request&, httplib::Response& res) {
        // No lock is taken here because reset() takes the mutex itself, and a std::mutex must not
        // be locked twice by one thread.
        reset();
        res.set_content("{}", "application/json");
    });
    s.Get("/_fake/requests", [d](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        std::lock_guard<std::mutex> lk(d->mu);
        for (auto& r : d->records) {
            // A body that is not a JSON object is still listed, with an empty model.
            std::string model = r.parsed.is_object() ? r.parsed.value("model", "") : "";
            out.push_back({{"path", r.path},
                           {"auth", r.header("Authorization")},
                           {"model", model},
                           {"system", r.content(0)},
                           {"user", r.content(1)},
                           {"status", r.status}});
        }
        res.set_content(out.dump(), "application/json");
    });
    // "requests" counts recorded chat requests only; calls to the /_fake/ routes touch neither the
    // records nor the counters.
    s.Get("/_fake/stats", [d](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(d->mu);
        res.set_content(json{{"requests", d->records.size()},
                             {"inFlight", d->inFlight.load()},
                             {"maxInFlight", d->maxInFlight.load()}}
                            .dump(),
                        "application/json");
    });
    // Started last, so that all routes are in place before the first request.
    d->srv.start();
}

// The server stops before Impl is destroyed, because the handlers hold a raw pointer to it.
FakeChat::~FakeChat() { impl_->srv.stop(); }

std::string FakeChat::origin() const { return impl_->srv.origin(); }

void FakeChat::addRule(std::string match, ChatReply r, int times) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->rules.push_back({std::move(match), std::move(r), times});
}

void FakeChat::push(ChatReply r) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->queue.push_back(std::move(r));
}

void FakeChat::setDefault(ChatReply r) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->def = std::move(r);
}

void FakeChat::reset() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->rules.clear();
    impl_->queue.clear();
    impl_->records.clear();
    impl_->def = ChatReply::content("預設標題");
    // Chat requests still being answered stay counted, so the new maximum starts from them and not
    // from 0. They also add their records after the reset, so a test that needs an empty list
    // should let them finish first.
    impl_->maxInFlight = impl_->inFlight.load();
}

// Returns a copy made under the lock, so the caller can look through it while the server goes on
// recording.
std::vector<ChatRequest> FakeChat::requests() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->records;
}

size_t FakeChat::requestCount() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->records.size();
}

int FakeChat::maxInFlight() const { return impl_->maxInFlight.load(); }

}  // namespace nimbra::fakes
