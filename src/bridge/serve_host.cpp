#include "bridge/serve_host.h"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "bridge/core.h"
#include "bridge/embedded.h"
#include "common/listen.h"
#include "common/strings.h"

namespace nimbra::bridge {

// With the charset named, the HTTP library leaves answers uncompressed: on
// loopback, compressing megabytes of image data only costs CPU time (brotli
// held a core for seconds per poll in a page batch).
const char* const kJsonType = "application/json; charset=utf-8";

namespace {
// The shim without the shared reader of large results (/*READER*/).
const char* const kServeShimText = R"JS((function () {
  var q = new URLSearchParams(location.search);
  var token = q.get('token') || sessionStorage.getItem('nimbraBridgeToken') || '';
  if (token) sessionStorage.setItem('nimbraBridgeToken', token);
  // The token leaves the address bar and the history once the tab holds it.
  if (q.has('token') && window.history && history.replaceState) {
    q.delete('token');
    var rest = q.toString();
    history.replaceState(history.state, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
  }
  var channel = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var pending = new Map();
  // A fast call can finish, and its answer come back on the poll, before the
  // page has read the id its submission returned: keep such answers here.
  var early = new Map();
  var polling = false;
  function headers() {
    return { 'Content-Type': 'application/json', 'X-Bridge-Token': token, 'X-Bridge-Channel': channel };
  }
/*READER*/
  // A large result waits at a one-time address. Two are fetched at a time,
  // so the poll and new calls keep connections of their own.
  var largeQueue = [], largeRunning = 0;
  function fetchLarge(p, ref) {
    largeQueue.push(function () {
      return fetch('/reply/' + ref, { method: 'POST', headers: headers(), body: '[]' }).then(function (r) {
        if (!r.ok || !r.body) throw 'bridge: result lost';
        return readAnswer(r.body);
      }).then(p.resolve, function (e) { p.reject(typeof e === 'string' ? e : String(e && e.message || e)); });
    });
    nextLarge();
  }
  function nextLarge() {
    while (largeRunning < 2 && largeQueue.length) {
      largeRunning++;
      largeQueue.shift()().then(function () { largeRunning--; nextLarge(); });
    }
  }
  function settle(p, o) {
    if (Object.prototype.hasOwnProperty.call(o, 'error')) p.reject(o.error);
    else if (Object.prototype.hasOwnProperty.call(o, 'large')) fetchLarge(p, o.large);
    else p.resolve(o.result);
  }
  function poll() {
    if (polling || pending.size === 0) return;
    polling = true;
    fetch('/poll', { method: 'POST', headers: headers(), body: '[]' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).then(function (items) {
      items.forEach(function (o) {
        var p = pending.get(o.id);
        if (!p) { early.set(o.id, o); return; }
        pending.delete(o.id);
        settle(p, o);
      });
    }, function () {
      return new Promise(function (res) { setTimeout(res, 500); });
    }).then(function () { polling = false; poll(); });
  }
  // Calls made in one turn of the page go out together in one request.
  var queue = [];
  var queuedBytes = 0;
  function flush() {
    var batch = queue;
    queue = [];
    queuedBytes = 0;
    if (!batch.length) return;
    fetch('/submit', {
      method: 'POST', headers: headers(), body: '[' + batch.map(function (c) { return c.body; }).join(',') + ']'
    }).then(function (r) {
      if (!r.ok) return r.text().then(function (t) { throw (t || ('HTTP ' + r.status)); });
      return r.json();
    }, function (e) { throw String(e && e.message || e); }).then(function (answers) {
      batch.forEach(function (c, k) {
        var a = answers[k] || { error: 'no answer' };
        if (!Object.prototype.hasOwnProperty.call(a, 'id')) { c.reject(a.error); return; }
        var done = early.get(a.id);
        if (done) {
          early.delete(a.id);
          settle(c, done);
          return;
        }
        pending.set(a.id, c);
      });
      poll();
    }, function (e) {
      batch.forEach(function (c) { c.reject(e); });
    });
  }
  function call(name, args) {
    return new Promise(function (resolve, reject) {
      var body = JSON.stringify([name, args]);
      if (!queue.length) Promise.resolve().then(flush);
      queue.push({ body: body, resolve: resolve, reject: reject });
      // Large arguments (image data) go without waiting for the rest.
      queuedBytes += body.length;
      if (queuedBytes > 8 * 1024 * 1024) flush();
    });
  }
  var app = new Proxy({}, {
    get: function (t, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () { return call(name, Array.prototype.slice.call(arguments)); };
    }
  });
  window.nimbra = Object.freeze({ App: app });
})();
)JS";
}  // namespace

std::string_view serveShim() {
    static const std::string full = replaceAll(kServeShimText, "/*READER*/", kAnswerReaderJs);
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
    bool spawn(std::function<void()>& fn, bool over) {
        try {
            std::thread([this, t = Task{std::move(fn), over}]() mutable {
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
            }).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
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
    size_t count() {
        std::lock_guard lk(mu_);
        return chans_.size();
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
    httplib::Server svr;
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

    // Runs on the headers alone, before any body is read: a caller without
    // the token never gets a body into memory.
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (tOverloaded) {
            res.status = 503;
            res.set_header("Connection", "close");
            res.set_content("too many connections", "text/plain");
            return R::Handled;
        }
        auto host = req.get_header_value("Host");
        if (host != "127.0.0.1:" + std::to_string(port_) && host != "localhost:" + std::to_string(port_)) {
            res.status = 403;
            res.set_content("forbidden host", "text/plain");
            return R::Handled;
        }
        if (req.method != "POST") return R::Unhandled;
        if (!tokenEquals(req.get_header_value("X-Bridge-Token"), token_)) {
            res.status = 401;
            res.set_header("Connection", "close");
            res.set_content("unauthorized", "text/plain");
            return R::Handled;
        }
        size_t limit = req.path == "/poll" ? kMaxPollBody : kMaxCallBody;
        auto length = req.get_header_value("Content-Length");
        if (!length.empty()) {
            size_t n = 0;
            auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
            if (ec != std::errc() || end != length.data() + length.size() || n > limit) {
                res.status = 413;
                res.set_header("Connection", "close");
                res.set_content("body too large", "text/plain");
                return R::Handled;
            }
        }
        return R::Unhandled;
    });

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
                answers.push_back({{"error", "body must be a JSON array"}});
            } else if (!reg.has(c[0].get<std::string>())) {
                answers.push_back({{"error", "unknown operation"}});
            } else if (auto id = launch(c[0].get<std::string>(), std::move(c[1]), *channel)) {
                answers.push_back({{"id", id}});
            } else {
                answers.push_back({{"error", "服务正在退出或繁忙，请稍后重试"}});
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

void ServeHost::run() { impl_->svr.listen_after_bind(); }
void ServeHost::stop() {
    impl_->channels.stop();
    impl_->svr.stop();
}
bool ServeHost::waitForCalls(std::chrono::milliseconds timeout) { return impl_->calls.shutdown(timeout); }
size_t ServeHost::channelCount() const { return impl_->channels.count(); }

}  // namespace nimbra::bridge
