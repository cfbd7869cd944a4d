#include "net/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>

#include "common/strings.h"
#include "common/settings.h"
#include "platform/platform.h"

namespace nimbra::http {

std::string Response::header(std::string_view name) const {
    auto want = toLowerASCII(name);
    for (const auto& [k, v] : headers)
        if (toLowerASCII(k) == want) return v;
    return {};
}

FailureClass classifyCurlError(int curlCode, long osErrno) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return FailureClass::Network;
    case CURLE_SSL_CONNECT_ERROR:
        // A handshake cut by a reset or a stalled peer is the network's doing,
        // not the certificate's.
        switch (platform::classifyNetError(osErrno)) {
            case platform::NetError::Reset:
            case platform::NetError::TimedOut:
            case platform::NetError::BrokenPipe:
            case platform::NetError::Refused: return FailureClass::Network;
            default: break;
        }
        return FailureClass::Other;
    default:
        return FailureClass::Other;
    }
}

ErrorKind kindOfAnswer(int status, std::string_view message) {
    switch (status) {
    case 401: return ErrorKind::auth;
    case 402: return ErrorKind::balance;
    case 403: return ErrorKind::blocked;
    case 404: return ErrorKind::notFound;
    case 429: return ErrorKind::rateLimit;
    default: break;
    }
    if (status >= 500 && status <= 599) return ErrorKind::busy;
    static const std::pair<std::regex, ErrorKind> words[] = {
        {std::regex("invalid api key|unauthorized"), ErrorKind::auth},
        {std::regex("insufficient.?quota|billing|余额|额度不足"), ErrorKind::balance},
        {std::regex("rate.?limit|too many requests|requests per|限流|频率"), ErrorKind::rateLimit},
        {std::regex("timeout|超时"), ErrorKind::timeout},
        {std::regex("network|网络|下载失败|failed to download|refused|proxy|代理|dns"), ErrorKind::network},
    };
    std::string text = toLowerASCII(message);
    for (const auto& [re, kind] : words)
        if (std::regex_search(text, re)) return kind;
    return status == 400 ? ErrorKind::invalid : ErrorKind::internal;
}

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// URL with any password replaced, for error texts.
std::string redactURL(const std::string& url) {
    CURLU* u = curl_url();
    std::string out = url;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* pw = nullptr;
        if (curl_url_get(u, CURLUPART_PASSWORD, &pw, 0) == CURLUE_OK && pw && *pw) {
            curl_url_set(u, CURLUPART_PASSWORD, "xxxxx", 0);
            char* s = nullptr;
            if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) out = s;
            curl_free(s);
        }
        curl_free(pw);
    }
    curl_url_cleanup(u);
    return out;
}

// "scheme://host:port" with the default port filled in; empty when unparseable.
std::string originOf(const std::string& url) {
    CURLU* u = curl_url();
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *sc = nullptr, *h = nullptr, *pt = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &sc, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &pt, CURLU_DEFAULT_PORT) == CURLUE_OK && sc && h && pt)
            out = toLowerASCII(sc) + "://" + toLowerASCII(h) + ":" + pt;
        curl_free(sc);
        curl_free(h);
        curl_free(pt);
    }
    curl_url_cleanup(u);
    return out;
}

// "POST" -> "Post", the way the network layer names methods.
std::string methodWord(const std::string& m) {
    if (m.empty()) return "Get";
    std::string s = toLowerASCII(m);
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

enum class ProxyMode { Direct, Fixed, PerRequest, Environment };

struct Route {
    ProxyMode mode = ProxyMode::Direct;
    std::string proxy;                              // Fixed
    std::function<Result<std::string>()> proxyFn;  // PerRequest; "" = direct
    long connectTimeoutMs = 0;                      // 0 = none of its own
    bool http11 = true;

    // Idle easy handles keep their connections for later requests through
    // the same client.
    std::mutex mu;
    std::vector<CURL*> idle;

    Route() = default;
    Route(const Route&) = delete;
    ~Route() {
        for (auto* h : idle) curl_easy_cleanup(h);
    }
    CURL* take() {
        {
            std::lock_guard lk(mu);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                curl_easy_reset(h);
                return h;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* h) {
        std::lock_guard lk(mu);
        idle.push_back(h);
    }
};

struct Hop {
    std::string method;
    std::string url;
    Headers headers;
    std::vector<BodyPiece> body;
};

struct Outcome {
    bool ok = false;
    Response resp;
    std::string redirectURL;
    CURLcode code = CURLE_OK;
    long osErrno = 0;
    std::string cause;
    ErrorKind kind = ErrorKind::internal;
    bool local = false;           // the body's receiver failed; no other route helps
    bool streamBegun = false;
    // A status line arrived: the server took the request. Whatever breaks
    // after that is the answer's failure, and sending again could make it
    // act twice (a paid generation, a deduction).
    bool answered = false;
    bool network() const { return !ok && classifyCurlError(code, osErrno) == FailureClass::Network; }
    // Another route may try the same request.
    bool mayTryAnotherRoute() const { return !ok && !local && !answered; }
};

struct Sink {
    std::string* body;
    size_t cap;
    bool truncated = false;
    // Streaming: the receiver, and what it decided about this response.
    const BodyStream* stream = nullptr;
    CURL* handle = nullptr;
    bool decided = false;
    bool discard = false;  // a redirect's body
    bool begun = false;
    bool stopped = false;  // the receiver wants no body
    std::optional<Error> failed;
};

bool isRedirectStatus(long st) { return st == 301 || st == 302 || st == 303 || st == 307 || st == 308; }

size_t streamBody(Sink* s, char* data, size_t len) {
    if (!s->decided) {
        s->decided = true;
        long status = 0;
        char* redir = nullptr;
        curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(s->handle, CURLINFO_REDIRECT_URL, &redir);
        if (isRedirectStatus(status) && redir && *redir) {
            s->discard = true;
        } else {
            curl_off_t declared = -1;
            curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            s->begun = true;
            if (s->stream->begin && !s->stream->begin(static_cast<int>(status), static_cast<long long>(declared))) {
                s->stopped = true;
                return 0;
            }
        }
    }
    if (s->discard) return len;
    if (s->stream->write) {
        auto st = s->stream->write(std::string_view(data, len));
        if (!st.ok()) {
            s->failed = st.error();
            return 0;
        }
    }
    return len;
}

size_t writeBody(char* data, size_t size, size_t n, void* ud) {
    auto* s = static_cast<Sink*>(ud);
    size_t len = size * n;
    if (s->stream) return streamBody(s, data, len);
    size_t room = s->cap - std::min(s->cap, s->body->size());
    if (len > room) {
        s->body->append(data, room);
        s->truncated = true;
        return 0;  // stops the transfer; the cap is reached
    }
    s->body->append(data, len);
    return len;
}

struct HeaderSink {
    Headers* headers;
    bool statusSeen = false;  // never set by a proxy's CONNECT answer (suppressed)
};

size_t writeHeader(char* data, size_t size, size_t n, void* ud) {
    auto* hs = static_cast<HeaderSink*>(ud);
    auto* h = hs->headers;
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (hasPrefix(line, "HTTP/")) {
        hs->statusSeen = true;
        h->clear();  // a new response (after 100 Continue)
    } else if (auto c = line.find(':'); c != std::string_view::npos) {
        h->emplace_back(std::string(line.substr(0, c)), trimSpace(line.substr(c + 1)));
    }
    return len;
}

// Streams the shared body pieces; a fresh reader per attempt sends the
// complete body again.
struct BodyReader {
    const std::vector<BodyPiece>* pieces;
    size_t total = 0;
    size_t pos = 0;  // absolute offset

    size_t read(char* out, size_t max) {
        size_t written = 0, base = 0;
        for (const auto& p : *pieces) {
            if (!p) continue;
            size_t sz = p->size();
            if (pos < base + sz) {
                size_t off = pos - base;
                size_t k = std::min(sz - off, max - written);
                std::memcpy(out + written, p->data() + off, k);
                written += k;
                pos += k;
                if (written == max) break;
            }
            base += sz;
        }
        return written;
    }
};

size_t readBody(char* out, size_t size, size_t n, void* ud) {
    return static_cast<BodyReader*>(ud)->read(out, size * n);
}

int seekBody(void* ud, curl_off_t offset, int origin) {
    auto* r = static_cast<BodyReader*>(ud);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r->total) return CURL_SEEKFUNC_FAIL;
    r->pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::string causeText(CURLcode code, long osErrno, const char* errbuf, const std::string& proxyShown) {
    std::string detail = (errbuf && *errbuf) ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    std::string word;
    const auto os = platform::classifyNetError(osErrno);
    if (code == CURLE_OPERATION_TIMEDOUT || os == platform::NetError::TimedOut)
        word = "timeout";
    else if (os == platform::NetError::Refused)
        word = "connection refused";
    else if (os == platform::NetError::Reset)
        word = "connection reset by peer";
    else if (os == platform::NetError::HostUnreachable)
        word = "no route to host";
    else if (os == platform::NetError::NetUnreachable)
        word = "network is unreachable";
    else if (code == CURLE_COULDNT_RESOLVE_HOST)
        word = "dns lookup failed";
    else if (code == CURLE_COULDNT_RESOLVE_PROXY)
        word = "proxy dns lookup failed";
    else if (code == CURLE_PEER_FAILED_VERIFICATION)
        word = "certificate verification failed";
    std::string cause = word.empty() ? detail : word + " (" + detail + ")";
    if (!proxyShown.empty()) cause = "proxy " + proxyShown + ": " + cause;
    return cause;
}

Outcome fail(CURLcode code, std::string cause, ErrorKind kind) {
    Outcome o;
    o.code = code;
    o.cause = std::move(cause);
    o.kind = kind;
    return o;
}

// A transfer that failed: no answer in time, or no connection. A peer whose
// certificate is refused is reachable; that is not the network's fault.
ErrorKind transferKind(CURLcode code, long osErrno) {
    if (code == CURLE_OPERATION_TIMEDOUT || osErrno == ETIMEDOUT) return ErrorKind::timeout;
    if (code == CURLE_PEER_FAILED_VERIFICATION) return ErrorKind::internal;
    return ErrorKind::network;
}

Outcome perform(Route& route, const Hop& hop, const Deadline& deadline, size_t cap, const BodyStream* stream) {
    long timeoutMs = 0;
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return fail(CURLE_OPERATION_TIMEDOUT, "timeout (the request's deadline was exceeded)", ErrorKind::timeout);
        timeoutMs = static_cast<long>(left);
    }

    std::string proxy;
    bool direct = false;
    switch (route.mode) {
    case ProxyMode::Direct: direct = true; break;
    case ProxyMode::Fixed: proxy = route.proxy; break;
    case ProxyMode::PerRequest: {
        auto p = route.proxyFn ? route.proxyFn() : Result<std::string>(std::string());
        if (!p.ok()) return fail(CURLE_BAD_FUNCTION_ARGUMENT, p.errorText(), ErrorKind::network);
        proxy = *p;
        direct = proxy.empty();
        break;
    }
    case ProxyMode::Environment: break;
    }

    CURL* h = route.take();
    if (!h) return fail(CURLE_OUT_OF_MEMORY, "out of memory", ErrorKind::internal);

    char errbuf[CURL_ERROR_SIZE] = {0};
    Outcome o;
    Sink sink{&o.resp.body, cap};
    sink.stream = stream;
    sink.handle = h;
    BodyReader reader{&hop.body, 0, 0};
    for (const auto& p : hop.body)
        if (p) reader.total += p->size();

    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects go through the route logic
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
    HeaderSink headerSink{&o.resp.headers};
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headerSink);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (route.http11) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (route.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, route.connectTimeoutMs);
    if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (direct) {
        // Explicitly no proxy: the proxy environment variables do not apply.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    } else if (!proxy.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }

    const std::string& m = hop.method.empty() ? std::string("GET") : hop.method;
    bool hasBody = !hop.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "GET" && hop.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader.total));
        const std::string* single = nullptr;
        size_t nonEmpty = 0;
        for (const auto& p : hop.body)
            if (p && !p->empty()) single = p.get(), ++nonEmpty;
        if (nonEmpty <= 1) {
            // One immutable piece: sent straight from the caller's buffer.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, single ? single->data() : "");
        } else {
            curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
            curl_easy_setopt(h, CURLOPT_READDATA, &reader);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekBody);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &reader);
        }
        if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    struct curl_slist* list = nullptr;
    bool haveUA = false;
    for (const auto& [k, v] : hop.headers) {
        if (toLowerASCII(k) == "user-agent") haveUA = true;
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        list = curl_slist_append(list, line.c_str());
    }
    if (hasBody) list = curl_slist_append(list, "Expect:");  // no 100-continue wait
    if (!haveUA) curl_easy_setopt(h, CURLOPT_USERAGENT, ("nimbra/" + settings::appVersion()).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_WRITE_ERROR && (sink.truncated || sink.stopped)) rc = CURLE_OK;
    o.streamBegun = sink.begun;
    long answerStatus = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answerStatus);
    o.answered = headerSink.statusSeen || answerStatus != 0 || sink.begun;
    if (sink.failed) {
        o.code = rc;
        o.local = true;
        o.cause = sink.failed->message;
        o.kind = sink.failed->kind;
    } else if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* redir = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redir);
        o.ok = true;
        o.resp.status = static_cast<int>(status);
        o.resp.truncated = sink.truncated;
        if (redir) o.redirectURL = redir;
    } else {
        long osErr = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
        o.code = rc;
        o.osErrno = osErr;
        std::string shown;
        // Only say "proxy" when the failure was the proxy's own connection.
        if (!proxy.empty() && !direct && !o.answered) {
            long connectCode = 0;
            curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY || connectCode >= 300 ||
                rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR)
                shown = redactURL(proxy);
        }
        o.cause = causeText(rc, osErr, errbuf, shown);
        o.kind = transferKind(rc, osErr);
        if (o.answered) o.cause = fmt::format("the answer (HTTP {}) broke off: {}", answerStatus, o.cause);
    }
    curl_slist_free_all(list);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    route.give(h);
    return o;
}

}  // namespace

struct Client::Impl {
    enum class Kind { Single, Gen, ProxyFirst } kind = Kind::Single;
    std::unique_ptr<Route> direct;  // Gen, ProxyFirst; the route of Single
    std::unique_ptr<Route> proxy;   // absent when no usable proxy is known
    Duration timeout{0};

    Outcome roundTrip(const Hop& hop, const Deadline& deadline, size_t cap, const BodyStream* stream) const {
        switch (kind) {
        case Kind::Single: return perform(*direct, hop, deadline, cap, stream);
        case Kind::Gen: {
            Outcome o = perform(*direct, hop, deadline, cap, stream);
            if (!o.mayTryAnotherRoute() || !proxy || !o.network()) return o;
            // The body pieces are immutable and read afresh: the proxy route
            // gets the complete body again, within what is left of the deadline.
            return perform(*proxy, hop, deadline, cap, stream);
        }
        case Kind::ProxyFirst: {
            if (!proxy) return perform(*direct, hop, deadline, cap, stream);
            Outcome o = perform(*proxy, hop, deadline, cap, stream);
            if (!o.mayTryAnotherRoute()) return o;
            return perform(*direct, hop, deadline, cap, stream);
        }
        }
        return fail(CURLE_FAILED_INIT, "no transport", ErrorKind::internal);
    }
};

namespace {
Result<Response> sendThrough(const Client::Impl* impl, const Request& req, size_t maxBody, const BodyStream* stream) {
    Hop hop{req.method.empty() ? "GET" : req.method, req.url, req.headers, req.body};
    for (auto& c : hop.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!impl) return err("{} \"{}\": no client", methodWord(hop.method), redactURL(hop.url));
    Deadline deadline;
    if (impl->timeout > Duration::zero()) deadline = Clock::now() + impl->timeout;

    for (int redirects = 0;; ++redirects) {
        Outcome o = impl->roundTrip(hop, deadline, maxBody, stream);
        if (!o.ok && o.local) return Error(o.kind, o.cause);
        if (!o.ok) return err(o.kind, "{} \"{}\": {}", methodWord(hop.method), redactURL(hop.url), o.cause);
        int st = o.resp.status;
        bool redirect = isRedirectStatus(st) && !o.redirectURL.empty();
        if (!redirect) {
            o.resp.finalURL = hop.url;
            // A response without a body never reached the receiver.
            if (stream && !o.streamBegun && stream->begin) {
                long long declared = -1;
                if (auto cl = o.resp.header("Content-Length"); !cl.empty()) declared = std::atoll(cl.c_str());
                stream->begin(st, declared);
            }
            return std::move(o.resp);
        }
        if (redirects >= 10) return err("{} \"{}\": stopped after 10 redirects", methodWord(hop.method), redactURL(hop.url));
        if ((st == 301 || st == 302 || st == 303) && hop.method != "GET" && hop.method != "HEAD") {
            hop.method = "GET";
            hop.body.clear();
            std::erase_if(hop.headers, [](const auto& kv) {
                auto k = toLowerASCII(kv.first);
                return k == "content-type" || k == "content-length";
            });
        }
        std::string from = originOf(hop.url);
        if (from.empty() || from != originOf(o.redirectURL)) {
            // Credentials stay with the origin they were meant for: another
            // scheme (https to http included), host or port gets none.
            std::erase_if(hop.headers, [&](const auto& kv) {
                auto k = toLowerASCII(kv.first);
                if (k == "authorization" || k == "cookie" || k == "proxy-authorization" || k == "x-api-key") return true;
                for (const auto& c : req.credentialHeaders)
                    if (toLowerASCII(c) == k) return true;
                return false;
            });
        }
        hop.url = o.redirectURL;
    }
}
}  // namespace

Result<Response> Client::send(const Request& req, size_t maxBody) const {
    return sendThrough(impl_.get(), req, maxBody, nullptr);
}

Result<Response> Client::stream(const Request& req, const BodyStream& sink) const {
    return sendThrough(impl_.get(), req, 0, &sink);
}

Result<Response> Client::get(const std::string& url, size_t maxBody, Headers headers) const {
    Request r;
    r.method = "GET";
    r.url = url;
    r.headers = std::move(headers);
    return send(r, maxBody);
}

Result<Response> Client::post(const std::string& url, const std::string& contentType, std::string body,
                              size_t maxBody, Headers headers) const {
    Request r;
    r.method = "POST";
    r.url = url;
    r.headers = std::move(headers);
    if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
    r.setBody(std::move(body));
    return send(r, maxBody);
}

Status checkURLSyntax(const std::string& url) {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return err(ErrorKind::invalid, "parse {}: {}", quote(url), curl_url_strerror(rc));
    return okStatus();
}

Result<std::string> parseProxyURL(const std::string& text) {
    auto bad = [&](const char* why) { return err("parse {}: {}", quote(text), why); };
    if (text.find("://") == std::string::npos) return bad("missing protocol scheme");
    // libcurl gets a C string: a NUL would cut off what was checked here.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string host;
    if (rc == CURLUE_OK) {
        char* hp = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &hp, 0) == CURLUE_OK && hp) host = hp;
        curl_free(hp);
    }
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return bad(curl_url_strerror(rc));
    if (host.empty()) return bad("missing host");
    return text;
}

namespace {

std::unique_ptr<Route> makeRoute(ProxyMode mode, std::string proxy, long connectMs, bool http11) {
    auto r = std::make_unique<Route>();
    r->mode = mode;
    r->proxy = std::move(proxy);
    r->connectTimeoutMs = connectMs;
    r->http11 = http11;
    return r;
}

std::unique_ptr<Route> proxyRouteFor(const std::string& text, long connectMs) {
    std::string p = trimSpace(text);
    if (p.empty() || !parseProxyURL(p).ok()) return nullptr;
    return makeRoute(ProxyMode::Fixed, p, connectMs, true);
}

constexpr long kConnectMs = 8000;

}  // namespace

Client newGenClient(const std::string& proxy, Duration timeout) {
    globalInit();
    auto impl = std::make_shared<Client::Impl>();
    impl->kind = Client::Impl::Kind::Gen;
    impl->timeout = timeout;
    impl->direct = makeRoute(ProxyMode::Direct, "", kConnectMs, true);
    impl->proxy = proxyRouteFor(proxy, 0);
    return Client(impl);
}

Client newProxyDownloadClient(const std::string& proxy, Duration timeout) {
    globalInit();
    auto impl = std::make_shared<Client::Impl>();
    impl->kind = Client::Impl::Kind::ProxyFirst;
    impl->timeout = timeout;
    impl->direct = makeRoute(ProxyMode::Direct, "", kConnectMs, true);
    impl->proxy = proxyRouteFor(proxy, kConnectMs);
    return Client(impl);
}

Client newShopeeClient(ProxySource proxy) {
    globalInit();
    auto impl = std::make_shared<Client::Impl>();
    impl->kind = Client::Impl::Kind::Single;
    impl->timeout = std::chrono::seconds(60);
    impl->direct = makeRoute(ProxyMode::PerRequest, "", 0, true);
    impl->direct->proxyFn = std::move(proxy);
    return Client(impl);
}

Client plainClient(Duration timeout) {
    globalInit();
    auto impl = std::make_shared<Client::Impl>();
    impl->kind = Client::Impl::Kind::Single;
    impl->timeout = timeout;
    impl->direct = makeRoute(ProxyMode::Environment, "", 0, false);
    return Client(impl);
}

Client newProxyOnlyClient(const std::string& proxy, Duration timeout) {
    globalInit();
    auto impl = std::make_shared<Client::Impl>();
    impl->kind = Client::Impl::Kind::Single;
    impl->timeout = timeout;
    impl->direct = makeRoute(ProxyMode::Fixed, trimSpace(proxy), 0, true);
    return Client(impl);
}

}  // namespace nimbra::http
