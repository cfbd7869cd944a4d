#include "fake_chat.h"

#include <deque>
#include <mutex>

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

std::string ChatRequest::header(const std::string& name) const {
    auto want = toLowerASCII(name);
    for (const auto& [k, v] : headers)
        if (toLowerASCII(k) == want) return v;
    return {};
}

namespace {
std::string messageField(const json& parsed, size_t i, const char* key) {
    if (!parsed.is_object()) return {};
    auto it = parsed.find("messages");
    if (it == parsed.end() || !it->is_array() || i >= it->size()) return {};
    const json& m = (*it)[i];
    if (!m.is_object() || !m.contains(key) || !m[key].is_string()) return {};
    return m[key].get<std::string>();
}
}  // namespace

std::string ChatRequest::role(size_t i) const { return messageField(parsed, i, "role"); }
std::string ChatRequest::content(size_t i) const { return messageField(parsed, i, "content"); }

struct FakeChat::Impl {
    LoopbackServer srv;
    mutable std::mutex mu;
    std::deque<ChatReply> queue;
    ChatReply def = ChatReply::content("預設標題");
    std::vector<ChatRequest> records;
};

FakeChat::FakeChat() : impl_(std::make_unique<Impl>()) {
    auto* d = impl_.get();
    d->srv.http().Post(R"(.*/chat/completions)", [d](const httplib::Request& req, httplib::Response& res) {
        ChatRequest rec;
        rec.path = req.path;
        for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
        rec.body = req.body;
        rec.parsed = json::parse(req.body, nullptr, false);
        ChatReply reply;
        {
            std::lock_guard<std::mutex> lk(d->mu);
            if (!d->queue.empty()) {
                reply = std::move(d->queue.front());
                d->queue.pop_front();
            } else {
                reply = d->def;
            }
            d->records.push_back(std::move(rec));
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType.c_str());
    });
    d->srv.start();
}

FakeChat::~FakeChat() { impl_->srv.stop(); }

std::string FakeChat::origin() const { return impl_->srv.origin(); }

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
    impl_->queue.clear();
    impl_->records.clear();
    impl_->def = ChatReply::content("預設標題");
}

std::vector<ChatRequest> FakeChat::requests() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->records;
}

size_t FakeChat::requestCount() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->records.size();
}

}  // namespace nimbra::fakes
