#include "bridge/serve_host.h"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "bridge/core.h"
#include "common/embedded.h"
#include "platform/listen.h"
#include "platform/platform.h"
#include "common/strings.h"
#include "log/debuglog.h"

namespace nimbra::bridge {

// With the charset named, the HTTP library leaves answers uncompressed: on
// loopback, compressing megabytes of image data only costs CPU time (brotli
// held a core for seconds per poll in a page batch).
const char* const kJsonType = "application/json; charset=utf-8";


std::string_view serveShim() {
    static const std::string full = shimScript("bridge_serve.js");
    return full;
}

namespace {

// Connections beyond this many get "503" at once: idle or slow connections
// must not starve the page, and every thread costs memory.
constexpr size_t kMaxConnections = 256;
// Set on a connection's thread when it was accepted beyond the limit.
thread_local bool tOverloaded = false;

// One thread per connection: long polls must never queue behind each other.
// Shutdown waits for every connection's handler: after the server stops,
// polls and waiting calls return at once and idle keep-alive connections
// notice within milliseconds, so nothing of the host is freed under them.
// A thread that cannot be started never ends the program: its connection
// waits for the next thread that finishes.
class ConnectionThreads : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        bool over;
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            over = running_ >= kMaxConnections;
            running_++;
        }
        if (!spawn(fn, over)) {
            std::lock_guard lk(mu_);
            pending_.push_back({std::move(fn), over});
        }
    }
    void shutdown() override {
        std::unique_lock lk(mu_);
        stopping_ = true;
        running_ -= pending_.size();
        pending_.clear();
        cv_.wait(lk, [this] { return running_ == 0; });
    }

private:
    struct Task {
        std::function<void()> fn;
        bool over = false;
    };
    // On false, `fn` is left as it was, for the next thread that finishes.
    bool spawn(std::function<void()>& fn, bool over) {
        auto first = std::make_shared<Task>(Task{std::move(fn), over});
        bool started = platform::runOnNewThread([this, first] {
            Task t = std::move(*first);
            while (true) {
                tOverloaded = t.over;
                t.fn();
                t.fn = nullptr;
                std::lock_guard lk(mu_);
                if (--running_ == 0) cv_.notify_all();
                if (pending_.empty()) return;
                t = std::move(pending_.front());
                pending_.pop_front();
            }
        });
        if (!started) fn = std::move(first->fn);
        return started;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    size_t running_ = 0;
    std::deque<Task> pending_;
    bool stopping_ = false;
};

// Body limits per route, checked from the headers before any body is read
// (calls: kMaxCallBody of core.h).
constexpr size_t kMaxPollBody = 4096;
// The request line and headers together. The library reads a line into
// memory until its newline comes, however long: this reader stops the head
// at this size before the library sees it.
constexpr size_t kMaxHead = 64 * 1024;
// After a refusal, what the caller still sends is read and dropped up to
// this much, so the refusal reaches it rather than a reset.
constexpr size_t kMaxDrain = 1u << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);

// What the judge made of the request being handled on this thread.
struct Verdict {
    bool accepted = false;  // judged from its headers and let through
    bool refused = false;   // answered 4xx/5xx: the connection closes after it
};
thread_local Verdict* tVerdict = nullptr;

using Clock = std::chrono::steady_clock;

// One accepted connection: a stream for the library that first hands out
// what the head reader has taken in.
class Connection : public httplib::Stream {
public:
    Connection(platform::SocketHandle fd, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
        : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

    bool is_readable() const override {
        return pos_ < buf_.size() || waitFor(platform::SocketWait::Readable, readTimeout_);
    }
    bool is_writable() const override { return waitFor(platform::SocketWait::Writable, writeTimeout_); }
    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < buf_.size()) {
            size_t n = std::min(size, buf_.size() - pos_);
            std::memcpy(ptr, buf_.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!waitFor(platform::SocketWait::Readable, readTimeout_)) return -1;
        return platform::socketRead(fd_, ptr, size);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!waitFor(platform::SocketWait::Writable, writeTimeout_)) return -1;
        return platform::socketWrite(fd_, ptr, size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        platform::socketAddress(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        platform::socketAddress(fd_, false, ip, port);
    }
    socket_t socket() const override { return static_cast<socket_t>(fd_); }

    bool hasBuffered() const { return pos_ < buf_.size(); }

    enum class Head { Complete, TooLarge, Ended };
    // Takes in bytes until the buffer holds the request's whole head, the
    // line after which the library stops reading headers included: a CRLF
    // line right after a line's newline. Never more than kMaxHead.
    Head readHead(Clock::time_point deadline, const std::function<bool()>& stopping) {
        buf_.erase(0, pos_);
        pos_ = 0;
        size_t scanned = 0;
        while (true) {
            auto at = buf_.find("\n\r\n", scanned);
            if (at != std::string::npos) return at + 3 <= kMaxHead ? Head::Complete : Head::TooLarge;
            if (buf_.size() >= kMaxHead) return Head::TooLarge;
            scanned = buf_.size() < 2 ? 0 : buf_.size() - 2;
            if (!waitUntil(deadline, stopping)) return Head::Ended;
            char tmp[16 * 1024];
            auto n = platform::socketRead(fd_, tmp, std::min(sizeof tmp, kMaxHead - buf_.size()));
            if (n <= 0) return Head::Ended;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    // Readable before `deadline`; false on time-out, error or when stopping.
    bool waitUntil(Clock::time_point deadline, const std::function<bool()>& stopping) const {
        while (!stopping()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            // In short steps: a stopping host must not wait for idle callers.
            int r = platform::waitSocket(fd_, platform::SocketWait::Readable,
                                         std::chrono::milliseconds(std::min<long>(left.count(), 10)));
            if (r > 0) return true;
            if (r < 0) return false;
        }
        return false;
    }
    // A refusal the library never saw (a head too large).
    void answerRaw(std::string_view text) {
        size_t off = 0;
        while (off < text.size()) {
            auto n = write(text.data() + off, text.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Closes after a refusal: the answer goes first, then what the caller
    // still sends is dropped for a moment. Closing on unread bytes would
    // send a reset that can destroy the answer before the caller reads it.
    void closeAfterRefusal(const std::function<bool()>& stopping) {
        platform::socketShutdownWrite(fd_);
        std::string().swap(buf_);
        auto until = Clock::now() + kDrainTime;
        size_t dropped = 0;
        char tmp[16 * 1024];
        while (dropped < kMaxDrain && waitUntil(until, stopping)) {
            auto n = platform::socketRead(fd_, tmp, sizeof tmp);
            if (n <= 0) break;
            dropped += static_cast<size_t>(n);
        }
        platform::socketClose(fd_, false);
    }
    void close() { platform::socketClose(fd_, true); }

private:
    bool waitFor(platform::SocketWait what, std::chrono::milliseconds timeout) const {
        return platform::waitSocket(fd_, what, timeout) > 0;
    }

    platform::SocketHandle fd_;
    std::chrono::milliseconds readTimeout_, writeTimeout_;
    std::string buf_;  // taken in, not yet handed to the library
    size_t pos_ = 0;
};

// The library's server, with its accept loop and connection loop replaced.
// Its accept loop ends for good on an accept error it does not know (on
// Windows on every one: Winsock never sets errno), and the program then runs
// on without taking a connection; this one goes on past any error until the
// host stops. Each request's head is read here within kMaxHead before the
// library parses it, and the connection closes after every refusal (the
// library would keep it open and read an unread body as the next request).
class GuardedServer : public httplib::Server {
public:
    ~GuardedServer() override { stopServing(); }

    // Takes connections on the bound socket until stopServing; closes it and
    // returns once every connection's handler has ended.
    void serve() {
        platform::SocketHandle listening;
        {
            std::lock_guard lk(mu_);
            if (svr_sock_ == INVALID_SOCKET) return;
            listening = static_cast<platform::SocketHandle>(svr_sock_.load());
            serving_ = true;
        }
        std::unique_ptr<httplib::TaskQueue> queue(new_task_queue());
        using std::chrono::milliseconds;
        long lastError = 0;
        while (svr_sock_ != INVALID_SOCKET) {
            // In short steps: stopping closes nothing under this wait.
            int r = platform::waitSocket(listening, platform::SocketWait::Readable, milliseconds(50));
            if (r == 0 || svr_sock_ == INVALID_SOCKET) continue;
            long error = -1;  // the wait itself failed
            auto sock = r > 0 ? platform::socketAccept(listening, error) : -1;
            if (sock < 0) {
                // Noted once per kind of error: a lasting one must not fill the log.
                if (error != lastError) dbgLog("[serve] 接受连接失败（系统错误 {}），继续监听", error);
                lastError = error;
                // A lasting error (no descriptors left) must not spin.
                std::this_thread::sleep_for(milliseconds(10));
                continue;
            }
            // As the library did: a single blocked send or receive ends in time.
            platform::socketTimeouts(sock, readTimeout(), writeTimeout());
            queue->enqueue([this, sock] { process_and_close_socket(static_cast<socket_t>(sock)); });
        }
        // Callers are refused from now on, while running connections end.
        platform::socketClose(listening, false);
        queue->shutdown();
    }
    // Once serving, the accept loop closes the socket; before, this does.
    void stopServing() {
        std::lock_guard lk(mu_);
        auto s = svr_sock_.exchange(INVALID_SOCKET);
        if (s != INVALID_SOCKET && !serving_) platform::socketClose(static_cast<platform::SocketHandle>(s), false);
    }

private:
    std::chrono::milliseconds readTimeout() const {
        using namespace std::chrono;
        return duration_cast<milliseconds>(seconds(read_timeout_sec_) + microseconds(read_timeout_usec_));
    }
    std::chrono::milliseconds writeTimeout() const {
        using namespace std::chrono;
        return duration_cast<milliseconds>(seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    }

    std::mutex mu_;
    bool serving_ = false;

    bool process_and_close_socket(socket_t sock) override {
        using namespace std::chrono;
        Connection conn(sock, readTimeout(), writeTimeout());
        auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
        bool ret = false, refused = false;
        for (size_t count = keep_alive_max_count_; count > 0 && !stopping(); count--) {
            // Idle between requests for at most the keep-alive time.
            if (!conn.hasBuffered() && !conn.waitUntil(Clock::now() + seconds(keep_alive_timeout_sec_), stopping))
                break;
            // The whole head within the read time-out: a caller sending a
            // byte now and then holds a thread no longer.
            auto head = conn.readHead(Clock::now() + readTimeout(), stopping);
            if (head == Connection::Head::TooLarge) {
                conn.answerRaw("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
                               "Content-Type: text/plain\r\nContent-Length: 17\r\n\r\nheaders too large");
                refused = true;
                break;
            }
            if (head != Connection::Head::Complete) break;
            Verdict v;
            tVerdict = &v;
            bool closed = false;
            ret = process_request(conn, count == 1, closed, nullptr);
            tVerdict = nullptr;
            if (!v.accepted || v.refused) {
                refused = true;
                break;
            }
            if (!ret || closed) break;
        }
        if (refused)
            conn.closeAfterRefusal(stopping);
        else
            conn.close();
        return ret;
    }
};

// A call of a batch refused before it started, as an answer's "error".
json refusal(ErrorKind kind, const char* text) { return {{"message", text}, {"kind", kindName(kind)}}; }

// A refusal: the connection closes after it.
void refuse(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(text, "text/plain");
}

// A decimal Content-Length without sign or spaces.
std::optional<size_t> lengthOf(const std::string& text) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string injectShim(std::string_view html) {
    std::string s(html);
    auto tag = std::string("<script src=\"/nimbra-bridge.js\"></script>");
    auto at = s.find("<head>");
    if (at == std::string::npos) return tag + s;
    s.insert(at + 6, tag);
    return s;
}

}  // namespace

// Results of asynchronous calls, per page channel, until a poll takes them.
// A browser keeps at most six connections per host, so the page submits
// calls without waiting and collects results over one long poll; hundreds of
// calls can then be in flight from one page.
// A channel no page has polled for kIdleChannel is dropped with its results
// (a page that went away never collects them).
class Channels {
public:
    static constexpr auto kIdleChannel = std::chrono::minutes(2);

    void push(const std::string& channel, std::string item) {
        std::lock_guard lk(mu_);
        sweep();
        auto& c = chans_[channel];
        if (c.items.empty() && c.touched == std::chrono::steady_clock::time_point{})
            c.touched = std::chrono::steady_clock::now();
        c.items.push_back(std::move(item));
        cv_.notify_all();
    }
    std::vector<std::string> take(const std::string& channel, std::chrono::milliseconds wait) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, wait, [&] {
            auto it = chans_.find(channel);
            return stopping_ || (it != chans_.end() && !it->second.items.empty());
        });
        auto& c = chans_[channel];
        c.touched = std::chrono::steady_clock::now();
        std::vector<std::string> out;
        out.swap(c.items);
        return out;
    }
    void stop() {
        std::lock_guard lk(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    bool stopping() {
        std::lock_guard lk(mu_);
        return stopping_;
    }

private:
    // mu_ held. At most once a second: a sweep walks every channel.
    void sweep() {
        auto now = std::chrono::steady_clock::now();
        if (now - lastSweep_ < std::chrono::seconds(1)) return;
        lastSweep_ = now;
        std::erase_if(chans_, [&](const auto& kv) { return now - kv.second.touched > kIdleChannel; });
    }

    struct Chan {
        std::vector<std::string> items;  // answers as JSON text
        std::chrono::steady_clock::time_point touched;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Chan> chans_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point lastSweep_{};
};

// {"id":n,"result":TEXT} around a result's JSON, in place: a copy of tens
// of megabytes would double the host's peak.
std::string withResultHead(std::string text, uint64_t id) {
    std::string head = "{";
    if (id > 0) head += "\"id\":" + std::to_string(id) + ",";
    head += "\"result\":";
    text.insert(0, head);
    text += '}';
    return text;
}

// answerText, reusing an encoded reply's text in place.
std::string answerOf(Result<Reply>& r, uint64_t id = 0) {
    if (!r.ok()) return answerText(r, id);
    return withResultHead(resultText(std::move(r).value()), id);
}

// The answer without a copy (set_content would copy megabytes).
void setJson(httplib::Response& res, std::string body) {
    res.body = std::move(body);
    res.set_header("Content-Type", kJsonType);
}

bool validChannel(const std::string& c) {
    if (c.empty() || c.size() > 64) return false;
    for (char ch : c)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
    return true;
}

struct ServeHost::Impl {
    explicit Impl(const Registry& reg) : calls(reg) {}
    GuardedServer svr;
    Channels channels;
    // Results over kParkAbove, fetched by the shim with /reply/<id>: parsed
    // in one go inside the poll's answer, 60 MB froze the page for a second
    // or two; fetched alone they are read in pieces.
    ParkedReplies parked;
    std::atomic<uint64_t> nextId{1};
    // Last: destroyed first, so it waits for running calls while the
    // channels they deliver to still exist.
    CallExecutor calls;
};


ServeHost::ServeHost(const Registry& reg, std::string token)
    : impl_(std::make_unique<Impl>(reg)), token_(std::move(token)) {
    auto& svr = impl_->svr;
    svr.new_task_queue = [] { return new ConnectionThreads(); };
    svr.set_payload_max_length(kMaxCallBody);
    svr.set_tcp_nodelay(true);  // small calls must not wait for delayed ACKs
    svr.set_read_timeout(std::chrono::seconds(30));
    svr.set_write_timeout(std::chrono::seconds(60));
    svr.set_keep_alive_timeout(10);
    svr.set_keep_alive_max_count(10000);

    // Every request is judged on its headers alone, before any body is
    // read: a caller without the token, or with a body over its route's
    // limit, never gets a byte of it into memory.
    auto judge = [this](const httplib::Request& req, httplib::Response& res) {
        if (tOverloaded) return refuse(res, 503, "too many connections"), false;
        const std::string own[] = {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)};
        auto host = req.get_header_value("Host");
        if (req.get_header_value_count("Host") != 1 || (host != own[0] && host != own[1]))
            return refuse(res, 403, "forbidden host"), false;
        // Another page's requests (a form, a no-cors fetch) name their origin.
        if (req.has_header("Origin")) {
            auto origin = req.get_header_value("Origin");
            if (req.get_header_value_count("Origin") != 1 || (origin != "http://" + own[0] && origin != "http://" + own[1]))
                return refuse(res, 403, "forbidden origin"), false;
        }
        // A body is taken only with its length stated once.
        if (req.has_header("Transfer-Encoding")) return refuse(res, 411, "length required"), false;
        if (req.get_header_value_count("Content-Length") > 1) return refuse(res, 400, "bad length"), false;
        std::optional<size_t> length = 0;
        if (req.has_header("Content-Length")) length = lengthOf(req.get_header_value("Content-Length"));

        if (req.method == "GET" || req.method == "HEAD") {
            if (length != size_t{0}) return refuse(res, 413, "body too large"), false;
            return true;
        }
        if (req.method != "POST") {
            res.set_header("Allow", "GET, HEAD, POST");
            return refuse(res, 405, "method not allowed"), false;
        }
        if (!tokenEquals(req.get_header_value("X-Bridge-Token"), token_))
            return refuse(res, 401, "unauthorized"), false;
        static const std::regex callRoute(R"(/(call|submit)/[A-Za-z0-9_]+)"), replyRoute(R"(/reply/[0-9a-f]*)");
        size_t limit;
        if (req.path == "/poll" || std::regex_match(req.path, replyRoute))
            limit = kMaxPollBody;
        else if (req.path == "/submit" || std::regex_match(req.path, callRoute))
            limit = kMaxCallBody;
        else
            return refuse(res, 404, "not found"), false;
        if (!req.has_header("Content-Length")) return refuse(res, 411, "length required"), false;
        if (!length || *length > limit) return refuse(res, 413, "body too large"), false;
        return true;
    };
    svr.set_pre_routing_handler([judge](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (!judge(req, res)) return R::Handled;
        if (tVerdict) tVerdict->accepted = true;
        return R::Unhandled;
    });
    // Asked to wait before sending its body, a caller learns the verdict first.
    svr.set_expect_100_continue_handler([judge](const httplib::Request& req, httplib::Response& res) {
        return judge(req, res) ? 100 : res.status;
    });
    // Every answer of 400 and above ends its connection: after some of them
    // a body is left unread, and it must never be taken for a request.
    svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (tVerdict) tVerdict->refused = true;
        if (!res.has_header("Connection")) res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Unhandled;
    }));

    auto servePage = [](std::string_view name, httplib::Response& res) {
        const auto* f = embedded::pageFile(name);
        if (!f) {
            res.status = 404;
            return;
        }
        for (const auto& [k, v] : pageHeaders()) res.set_header(k, v);
        if (name == "index.html")
            res.set_content(injectShim(f->data), "text/html; charset=utf-8");
        else
            res.set_content(std::string(f->data), std::string(embedded::mimeFor(name)));
    };

    svr.Get("/", [servePage](const httplib::Request&, httplib::Response& res) { servePage("index.html", res); });
    svr.Get("/nimbra-bridge.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::string(serveShim()), "text/javascript; charset=utf-8");
    });
    svr.Get(R"(/([A-Za-z0-9_.-]+))", [servePage](const httplib::Request& req, httplib::Response& res) {
        servePage(req.matches[1].str(), res);
    });

    auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
        if (tokenEquals(req.get_header_value("X-Bridge-Token"), token_)) return true;
        res.status = 401;
        res.set_content("unauthorized", "text/plain");
        return false;
    };
    // Checks token, operation and body; on success leaves the arguments in `args`.
    auto accept = [&reg, authorized](const httplib::Request& req, httplib::Response& res, json& args) {
        if (!authorized(req, res)) return false;
        if (!reg.has(req.matches[1].str())) {
            res.status = 404;
            res.set_content("unknown operation", "text/plain");
            return false;
        }
        auto parsed = parseCallArgs(req.body);
        if (!parsed.ok()) {
            res.status = 400;
            res.set_content(parsed.error().message == "参数必须是 JSON 数组" ? "body must be a JSON array"
                                                                              : parsed.errorText(),
                            "text/plain; charset=utf-8");
            return false;
        }
        args = std::move(parsed).value();
        return true;
    };
    // Synchronous form: the call runs on the executor; this connection waits
    // for it, or for the host to stop.
    svr.Post(R"(/call/([A-Za-z0-9_]+))", [this, accept](const httplib::Request& req, httplib::Response& res) {
        json args;
        if (!accept(req, res, args)) return;
        struct Slot {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<std::string> out;
        };
        auto slot = std::make_shared<Slot>();
        bool started = impl_->calls.start(req.matches[1].str(), std::move(args), [slot](Result<Reply> r) {
            auto text = answerOf(r);
            std::lock_guard lk(slot->mu);
            slot->out = std::move(text);
            slot->cv.notify_all();
        });
        if (!started) {
            res.status = 503;
            res.set_content("busy", "text/plain");
            return;
        }
        std::unique_lock lk(slot->mu);
        while (!slot->out) {
            if (slot->cv.wait_for(lk, std::chrono::milliseconds(200)) == std::cv_status::timeout &&
                impl_->channels.stopping()) {
                res.status = 503;
                res.set_content("stopping", "text/plain");
                return;
            }
        }
        setJson(res, std::move(*slot->out));
    });

    // Starts a call on the executor; its result goes to the channel. 0 when
    // it could not be started.
    auto launch = [this](std::string name, json args, const std::string& channel) -> uint64_t {
        uint64_t id = impl_->nextId++;
        bool started = impl_->calls.start(std::move(name), std::move(args), [this, channel, id](Result<Reply> r) {
            // Encoded on the call's thread: the poll only joins texts.
            if (!r.ok()) return impl_->channels.push(channel, answerText(r, id));
            std::string text = resultText(std::move(r).value());
            if (text.size() > kParkAbove) {
                ParkedReplies::Body body{std::move(text)};
                if (auto ref = impl_->parked.park(std::move(body)))
                    return impl_->channels.push(channel,
                                                "{\"id\":" + std::to_string(id) + ",\"large\":\"" + *ref + "\"}");
                text = std::move(body.data);  // over the cap: in the poll, as small ones
            }
            impl_->channels.push(channel, withResultHead(std::move(text), id));
        });
        return started ? id : 0;
    };
    auto channelOf = [](const httplib::Request& req, httplib::Response& res) -> std::optional<std::string> {
        auto channel = req.get_header_value("X-Bridge-Channel");
        if (validChannel(channel)) return channel;
        res.status = 400;
        res.set_content("bad channel", "text/plain");
        return std::nullopt;
    };

    // Asynchronous form: answers at once with a call id; the result arrives
    // through /poll on the caller's channel.
    svr.Post(R"(/submit/([A-Za-z0-9_]+))", [accept, launch, channelOf](const httplib::Request& req,
                                                                      httplib::Response& res) {
        json args;
        if (!accept(req, res, args)) return;
        auto channel = channelOf(req, res);
        if (!channel) return;
        auto id = launch(req.matches[1].str(), std::move(args), *channel);
        if (id == 0) {
            res.status = 503;
            res.set_content("busy", "text/plain");
            return;
        }
        res.set_content(json{{"id", id}}.dump(), kJsonType);
    });

    // The page's form: every call it made in one turn, [[op, [args...]], ...],
    // in one request (a batch starting 500 generations would otherwise make
    // 500 requests, and the page stalls issuing them). Answers, in order,
    // {"id": n} per started call or {"error": text} per refused one.
    svr.Post("/submit", [&reg, authorized, launch, channelOf](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        auto channel = channelOf(req, res);
        if (!channel) return;
        // Each call's arguments sit two levels down.
        if (jsonNestsDeeperThan(req.body, kMaxArgsDepth + 2)) {
            res.status = 400;
            res.set_content(fmt::format("参数嵌套过深（超过 {} 层）", kMaxArgsDepth), "text/plain; charset=utf-8");
            return;
        }
        auto calls = json::parse(req.body, nullptr, false);
        if (calls.is_discarded() || !calls.is_array()) {
            res.status = 400;
            res.set_content("body must be a JSON array", "text/plain");
            return;
        }
        json answers = json::array();
        for (auto& c : calls) {
            if (!c.is_array() || c.size() != 2 || !c[0].is_string() || !c[1].is_array()) {
                answers.push_back({{"error", refusal(ErrorKind::invalid, "body must be a JSON array")}});
            } else if (!reg.has(c[0].get<std::string>())) {
                answers.push_back({{"error", refusal(ErrorKind::invalid, "unknown operation")}});
            } else if (auto id = launch(c[0].get<std::string>(), std::move(c[1]), *channel)) {
                answers.push_back({{"id", id}});
            } else {
                answers.push_back({{"error", refusal(ErrorKind::busy, "服务正在退出或繁忙，请稍后重试")}});
            }
        }
        res.set_content(answers.dump(), kJsonType);
    });

    // A parked result, once.
    svr.Post(R"(/reply/([0-9a-f]+))", [this, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        auto body = impl_->parked.take(req.matches[1].str());
        if (!body) {
            res.status = 404;
            res.set_content("no such result", "text/plain");
            return;
        }
        setJson(res, std::move(body->data));
    });

    svr.Post("/poll", [this, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        auto channel = req.get_header_value("X-Bridge-Channel");
        if (!validChannel(channel)) {
            res.status = 400;
            res.set_content("bad channel", "text/plain");
            return;
        }
        // Every open page polls: results parked for a page that went away
        // are freed here even when no other large result comes.
        impl_->parked.dropExpired();
        auto items = impl_->channels.take(channel, std::chrono::seconds(20));
        if (items.size() == 1) {  // the usual case for a large answer: no copy
            items[0].insert(0, 1, '[');
            items[0] += ']';
            return setJson(res, std::move(items[0]));
        }
        size_t n = 2;
        for (auto& i : items) n += i.size() + 1;
        std::string body;
        body.reserve(n);
        body += '[';
        for (size_t k = 0; k < items.size(); k++) {
            if (k) body += ',';
            body += items[k];
            std::string().swap(items[k]);  // keep one copy of a large answer at a time
        }
        body += ']';
        setJson(res, std::move(body));
    });
}

ServeHost::~ServeHost() = default;

Result<int> ServeHost::bind(int port) {
    if (port == 0)
        port_ = impl_->svr.bind_to_any_port("127.0.0.1");
    else
        port_ = impl_->svr.bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ <= 0) return err("无法监听 127.0.0.1:{}", port);
    deepenListenBacklog(port_);
    return port_;
}

void ServeHost::run() { impl_->svr.serve(); }
void ServeHost::stop() {
    impl_->channels.stop();
    impl_->svr.stopServing();
}
bool ServeHost::waitForCalls(std::chrono::milliseconds timeout) { return impl_->calls.shutdown(timeout); }

}  // namespace nimbra::bridge
