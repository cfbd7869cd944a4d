// HTTP client kinds. Every outgoing request goes through one of them:
//   AI client       direct first, proxy route only on a network-level failure
//   download client proxy first, direct on any failure
// Either falls back only while no answer has begun: once a status line
// arrived, the server has the request, and a failure after that (a reset
// part-way through the body) is the answer's, returned as it is.
//   Shopee client   one route, proxy looked up per request, no fallback
//   plain client    library defaults (honours proxy environment variables)
// A client is a small value built per operation.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace nimbra::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
// Body pieces are shared, never copied: a multipart body can reference the
// caller's buffers directly. The pieces are sent in order.
using BodyPiece = std::shared_ptr<const std::string>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::vector<BodyPiece> body;
    // Further headers that carry a secret: like Authorization and Cookie,
    // they are dropped when a redirect leaves the request's origin.
    std::vector<std::string> credentialHeaders;

    void setBody(std::string b) { body = {std::make_shared<const std::string>(std::move(b))}; }
};

struct Response {
    int status = 0;
    Headers headers;      // of the final response after redirects
    std::string body;     // at most the caller's cap
    bool truncated = false;  // the body was longer than the cap
    std::string finalURL;
    // Case-insensitive header lookup; empty when absent.
    std::string header(std::string_view name) const;
};

// Takes a response body piece by piece instead of holding it (downloads).
struct BodyStream {
    // The final response (not a redirect) begins; once per request, as no
    // other route is tried after an answer began.
    // `declared` is the Content-Length, -1 when the server declared none.
    // Returning false leaves the body unread; the response is still returned.
    std::function<bool(int status, long long declared)> begin;
    // One piece of the body, in order. An error stops the transfer, and
    // stream() returns it as it is without trying another route.
    std::function<Status(std::string_view piece)> write;
};

class Client {
public:
    struct Impl;
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    // Sends one request; reads at most maxBody bytes of the response body
    // (the rest is dropped and `truncated` set). A status is never an error.
    // Error texts name the method, the URL and the cause.
    Result<Response> send(const Request& req, size_t maxBody) const;
    // The same, handing the body to `sink` (the response's body stays empty).
    Result<Response> stream(const Request& req, const BodyStream& sink) const;
    Result<Response> get(const std::string& url, size_t maxBody, Headers headers = {}) const;
    Result<Response> post(const std::string& url, const std::string& contentType, std::string body, size_t maxBody,
                          Headers headers = {}) const;

private:
    std::shared_ptr<Impl> impl_;
};

using Duration = std::chrono::milliseconds;

// The proxy of one request, asked anew per request: empty = direct; an
// error fails the request with its text.
using ProxySource = std::function<Result<std::string>()>;

// AI client: direct route, and the proxy route through `proxy` (empty = none).
Client newGenClient(const std::string& proxy, Duration timeout);
// Download client: through `proxy` first (empty = none), then direct.
Client newProxyDownloadClient(const std::string& proxy, Duration timeout);
// Shopee client: one route, its proxy asked per request.
Client newShopeeClient(ProxySource proxy);
Client plainClient(Duration timeout);  // Duration::zero() = no overall time-out
// One route through exactly this proxy, no fallback (proxy tests).
Client newProxyOnlyClient(const std::string& proxy, Duration timeout);

// Checks a proxy URL ("scheme://host[:port]"); the error text names the text.
Result<std::string> parseProxyURL(const std::string& text);
// Whether the client's URL parser takes `url` (any scheme): "parse "URL":
// why" when it does not.
Status checkURLSyntax(const std::string& url);

// Failure classes of the transport. Network-level failures (refused, reset,
// unreachable, name resolution, connect time-out, deadline) before any answer
// let the AI client fall back to its proxy route; certificate and protocol
// errors do not.
enum class FailureClass { Network, Other };
// curlCode is a CURLcode; osErrno the CURLINFO_OS_ERRNO of the transfer.
FailureClass classifyCurlError(int curlCode, long osErrno = 0);

// The kind of a service's failure answer: by its status (401 key refused,
// 402 credit exhausted, 403 refused, 404 no such address or model, 429 rate
// limit, 5xx busy), else by what its message says (a refused key, exhausted
// quota, a rate limit, a time-out or a network failure behind a gateway),
// else 400 as invalid input.
ErrorKind kindOfAnswer(int status, std::string_view message = {});

}  // namespace nimbra::http
