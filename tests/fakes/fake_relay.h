// Fake OpenAI-compatible image relay on 127.0.0.1. POST <any prefix>/images/edits
// takes a multipart body, records every part in order and answers as scripted.
//
// Answer choice for each request, first match wins:
//   1. a rule whose `match` text occurs in the prompt or in any file part's
//      bytes (test images carry their name inside the file, see
//      FakeImageHost), while its `times` lasts (-1 = always);
//   2. the front of the queue of scripted answers;
//   3. the default answer (b64_json of an image derived from the first reference).
//
// Control endpoints for browser tests and the demo (JSON):
//   POST /_fake/rules     [{"match":"p2","kind":"error","status":403,"message":"...","delayMs":0,"times":-1}]
//                         appends rules; kinds: b64, url (optional "url"), error, html, empty,
//                         nonjson, raw ("body", "contentType")
//   POST /_fake/queue     [{...answer...}] appends to the queue
//   POST /_fake/default   {...answer...}
//   POST /_fake/reset     clears rules, queue, records and counters
//   GET  /_fake/requests  [{"auth","fields":[[name,value]...],"files":[[name,filename,size]...],"status"}]
//   GET  /_fake/stats     {"requests":n,"inFlight":n,"maxInFlight":n}
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::fakes {

class FakeImageHost;

struct RelayAnswer {
    enum class Kind { B64, Url, Error, Html, Empty, NonJson, Raw };
    Kind kind = Kind::B64;
    int status = 200;        // for Error/Html; 200 otherwise
    std::string message;     // error.message for Error
    int delayMs = 0;         // before answering
    std::string imageURL;    // Url: answer with this URL instead of a stored image
    std::string body, contentType;  // Raw
    static RelayAnswer b64(int delayMs = 0) { return {Kind::B64, 200, "", delayMs}; }
    static RelayAnswer url() { return {Kind::Url, 200, "", 0}; }
    static RelayAnswer error(int status, std::string msg) { return {Kind::Error, status, std::move(msg), 0}; }
    static RelayAnswer html(int status) { return {Kind::Html, status, "", 0}; }
    static RelayAnswer empty() { return {Kind::Empty, 200, "", 0}; }
    static RelayAnswer nonJson() { return {Kind::NonJson, 200, "", 0}; }
    static RelayAnswer urlTo(std::string u) { return {Kind::Url, 200, "", 0, std::move(u)}; }
    static RelayAnswer raw(int status, std::string contentType, std::string body) {
        return {Kind::Raw, status, "", 0, "", std::move(body), std::move(contentType)};
    }
};

struct RelayPart {
    std::string name, filename, contentType;
    std::string content;  // empty for file parts when bytes are not kept
    size_t size = 0;
};

struct RelayRequest {
    std::string path, authorization, contentType;
    std::vector<RelayPart> parts;  // in body order
    int answeredStatus = 0;
    // Text fields (parts without a file name) in order.
    std::vector<std::pair<std::string, std::string>> fields() const;
    std::string field(const std::string& name) const;
    bool hasField(const std::string& name) const;
    std::vector<const RelayPart*> files() const;
};

class FakeRelay {
public:
    // `host` serves the images of "url" answers; without it such answers
    // point at this relay's own /_fake/img/<n>.
    explicit FakeRelay(FakeImageHost* host = nullptr);
    ~FakeRelay();

    std::string origin() const;
    std::string baseURL() const { return origin() + "/v1"; }

    void addRule(std::string match, RelayAnswer a, int times = -1);
    void push(RelayAnswer a);
    void setDefault(RelayAnswer a);
    // Answers every b64/url request with these bytes instead of a derived image.
    void setResultBytes(std::string bytes);
    // Keep file bytes in the records (on by default; off for load tests).
    void keepFileBytes(bool keep);
    void reset();

    std::vector<RelayRequest> requests() const;
    size_t requestCount() const;
    int maxInFlight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::fakes
