// Fake OpenAI-compatible chat-completion service on 127.0.0.1.
// POST <any prefix>/chat/completions records the request (path, headers, the
// raw and the parsed body) and answers with the front of the queue of
// scripted answers, or with the default answer when the queue is empty.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace nimbra::fakes {

struct ChatReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    // {"choices":[{"message":{"role":"assistant","content":text}}]} with status 200.
    static ChatReply content(const std::string& text);
    // {"error":{"message":message,"type":"invalid_request_error"}}.
    static ChatReply error(int status, const std::string& message);
    static ChatReply raw(int status, std::string body, std::string contentType = "application/json");
};

struct ChatRequest {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    json parsed;  // discarded when the body is not JSON
    // Case-insensitive; empty when absent.
    std::string header(const std::string& name) const;
    // messages[i].role / .content; empty when absent.
    std::string role(size_t i) const;
    std::string content(size_t i) const;
};

class FakeChat {
public:
    FakeChat();
    ~FakeChat();
    FakeChat(const FakeChat&) = delete;
    FakeChat& operator=(const FakeChat&) = delete;

    std::string origin() const;
    std::string baseURL() const { return origin() + "/v1"; }

    void push(ChatReply r);
    void setDefault(ChatReply r);
    void reset();  // clears the queue and the records, restores the default

    std::vector<ChatRequest> requests() const;
    size_t requestCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::fakes
