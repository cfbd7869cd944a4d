// Fake OpenAI-compatible chat-completion service on 127.0.0.1.
// POST <any prefix>/chat/completions records the request (path, headers, the
// raw and the parsed body) and answers, first match wins:
//   1. a rule whose `match` text occurs in the input title (the user
//      prompt's "- 商品原標題：" line; the whole user message when it has
//      none), while its `times` lasts (-1 = always);
//   2. the front of the queue of scripted answers;
//   3. the default answer.
//
// Control endpoints for page tests and the demo (JSON):
//   POST /_fake/rules     [{"match":"杯","kind":"error","status":500,"message":"...","times":1}]
//                         kinds: content ("text"), echo ("before", "after"),
//                         error ("status", "message"), raw ("status", "body",
//                         "contentType"); every kind takes "delayMs"
//   POST /_fake/queue     [{...answer...}] appends to the queue
//   POST /_fake/default   {...answer...}
//   POST /_fake/reset     clears rules, queue, records and counters
//   GET  /_fake/requests  [{"path","auth","model","system","user","status"}]
//   GET  /_fake/stats     {"requests":n,"inFlight":n,"maxInFlight":n}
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
    int delayMs = 0;  // before answering
    // echo: the answer is built from the request (see echoTitle).
    bool echo = false;
    std::string before, after;
    // {"choices":[{"message":{"role":"assistant","content":text}}]} with status 200.
    static ChatReply content(const std::string& text);
    // {"error":{"message":message,"type":"invalid_request_error"}}.
    static ChatReply error(int status, const std::string& message);
    static ChatReply raw(int status, std::string body, std::string contentType = "application/json");
    // Answers like a model that did its job roughly: the input title from the
    // user prompt's "- 商品原標題：" line with its 【…】 groups dropped,
    // between `before` and `after`.
    static ChatReply echoTitle(std::string before = "", std::string after = "");
    // The answer described by a control-endpoint JSON object.
    static ChatReply fromJson(const json& j);
};

struct ChatRequest {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    json parsed;  // discarded when the body is not JSON
    int status = 0;  // of the answer given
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

    void addRule(std::string match, ChatReply r, int times = -1);
    void push(ChatReply r);
    void setDefault(ChatReply r);
    void reset();  // clears the queue and the records, restores the default

    std::vector<ChatRequest> requests() const;
    size_t requestCount() const;
    int maxInFlight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::fakes
