#include "cdp.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace nimbra::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Replies to evaluations carry whole page results; events may carry page
// data. Far above anything this program exchanges, but bounded.
constexpr size_t kMaxMessage = 256u << 20;

std::string strField(const json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

struct WsURL {
    std::string host;
    std::string port;
    std::string target;
};

std::optional<WsURL> parseWsURL(const std::string& url) {
    const std::string scheme = "ws://";
    if (url.rfind(scheme, 0) != 0) return std::nullopt;
    auto rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    WsURL u;
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = authority.rfind(':');
    if (colon == std::string::npos || authority.find(']') != std::string::npos) return std::nullopt;
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
    if (u.host.empty() || u.port.empty()) return std::nullopt;
    return u;
}

std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Incoming parseIncoming(std::string_view text) {
    Incoming in;
    auto msg = json::parse(text, nullptr, false);
    if (!msg.is_object()) return in;
    auto idIt = msg.find("id");
    if (idIt != msg.end() && idIt->is_number_integer()) {
        in.kind = Incoming::Kind::Reply;
        in.id = idIt->get<int64_t>();
        auto errIt = msg.find("error");
        if (errIt != msg.end() && errIt->is_object()) {
            in.failed = true;
            in.error = strField(*errIt, "message");
            auto data = strField(*errIt, "data");
            if (!data.empty()) in.error += " (" + data + ")";
            return in;
        }
        auto resIt = msg.find("result");
        if (resIt != msg.end()) in.result = std::move(*resIt);
        return in;
    }
    auto method = strField(msg, "method");
    if (method.empty()) return in;
    in.kind = Incoming::Kind::Event;
    auto paramsIt = msg.find("params");
    in.event = Event{strField(msg, "sessionId"), std::move(method),
                     paramsIt != msg.end() ? std::move(*paramsIt) : json::object()};
    return in;
}

Result<HttpReply> localGet(int port, const std::string& path, Duration timeout) {
    try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
        http::request<http::empty_body> req{http::verb::get, path, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::connection, "close");
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        parser.body_limit(16u << 20);
        beast::error_code result;
        stream.expires_after(timeout.count() > 0 ? timeout : Duration(30000));
        stream.async_connect(ep, [&](beast::error_code ec) {
            if (ec) {
                result = ec;
                return;
            }
            http::async_write(stream, req, [&](beast::error_code ec2, size_t) {
                if (ec2) {
                    result = ec2;
                    return;
                }
                http::async_read(stream, buf, parser, [&](beast::error_code ec3, size_t) { result = ec3; });
            });
        });
        ioc.run();
        if (result) {
            const char* what = result == beast::error::timeout ? "timeout" : nullptr;
            return err("GET http://127.0.0.1:{}{}: {}", port, path, what ? what : result.message());
        }
        HttpReply r;
        r.status = static_cast<int>(parser.get().result_int());
        r.body = std::move(parser.get().body());
        return r;
    } catch (const std::exception& e) {
        return err("GET http://127.0.0.1:{}{}: {}", port, path, e.what());
    }
}

// ---------------------------------------------------------------- Connection

namespace {
struct Pending {
    std::string method;
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<json>> r;
    void set(Result<json> v) {
        std::lock_guard lk(m);
        if (!r) r.emplace(std::move(v));
        cv.notify_all();
    }
};
}  // namespace

struct Connection::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    beast::flat_buffer rbuf;
    std::deque<std::shared_ptr<const std::string>> wq;  // I/O thread only

    mutable std::mutex mu;
    std::map<int64_t, std::shared_ptr<Pending>> pending;
    std::map<uint64_t, Listener> listeners;
    bool isClosed = false;
    std::string reason;
    int64_t nextId = 0;
    uint64_t nextListener = 0;

    std::string closedText() const { return "DevTools 连接已断开：" + reason; }

    void failAll(const std::string& why) {
        std::map<int64_t, std::shared_ptr<Pending>> pend;
        std::vector<Listener> ls;
        {
            std::lock_guard lk(mu);
            if (isClosed) return;
            isClosed = true;
            reason = why;
            pend.swap(pending);
            for (auto& [id, l] : listeners) ls.push_back(l);
        }
        for (auto& [id, p] : pend) p->set(Error("DevTools 连接已断开：" + why));
        Event closed{"", "__closed", json::object()};
        for (auto& l : ls) l(closed);
    }

    void dispatch(const std::string& text) {
        auto in = parseIncoming(text);
        if (in.kind == Incoming::Kind::Reply) {
            std::shared_ptr<Pending> p;
            {
                std::lock_guard lk(mu);
                auto it = pending.find(in.id);
                if (it == pending.end()) return;  // the caller gave up
                p = it->second;
                pending.erase(it);
            }
            if (in.failed) p->set(Error("DevTools " + p->method + " 失败：" + in.error));
            else p->set(std::move(in.result));
            return;
        }
        if (in.kind != Incoming::Kind::Event) return;
        const Event& ev = in.event;
        std::vector<Listener> ls;
        {
            std::lock_guard lk(mu);
            for (auto& [id, l] : listeners) ls.push_back(l);
        }
        for (auto& l : ls) l(ev);
    }

    void doRead() {
        ws.async_read(rbuf, [this](beast::error_code ec, size_t) {
            if (ec) {
                failAll(ec == websocket::error::closed ? "浏览器关闭了连接" : ec.message());
                return;
            }
            auto text = beast::buffers_to_string(rbuf.data());
            rbuf.consume(rbuf.size());
            dispatch(text);
            doRead();
        });
    }

    void enqueue(std::shared_ptr<const std::string> s) {
        asio::post(ioc, [this, s = std::move(s)] {
            {
                std::lock_guard lk(mu);
                if (isClosed) return;
            }
            wq.push_back(s);
            if (wq.size() == 1) doWrite();
        });
    }

    void doWrite() {
        ws.text(true);
        ws.async_write(asio::buffer(*wq.front()), [this](beast::error_code ec, size_t) {
            if (ec) {
                failAll(ec.message());
                wq.clear();
                return;
            }
            wq.pop_front();
            if (!wq.empty()) doWrite();
        });
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
    close();
    impl_->work.reset();
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id()) {
            // Dropped from inside one of our own handlers: the loop is still
            // on the stack, so it must outlive this call.
            impl_->thread.detach();
            (void)impl_.release();
            return;
        }
        impl_->thread.join();
    }
}

Result<std::shared_ptr<Connection>> Connection::open(const std::string& wsURL, Duration timeout) {
    auto u = parseWsURL(wsURL);
    if (!u) return err("DevTools 地址无效：{}", wsURL);
    try {
        auto impl = std::make_unique<Impl>();
        auto& ws = impl->ws;
        tcp::resolver resolver(impl->ioc);
        beast::error_code ec;
        auto eps = resolver.resolve(u->host, u->port, ec);
        if (ec) return err("DevTools 连接失败：{}: {}", wsURL, ec.message());
        auto& lowest = beast::get_lowest_layer(ws);
        lowest.expires_after(timeout.count() > 0 ? timeout : Duration(30000));
        beast::error_code result;
        std::string hostHeader = u->host + ":" + u->port;
        lowest.async_connect(eps, [&](beast::error_code e1, const tcp::endpoint&) {
            if (e1) {
                result = e1;
                return;
            }
            ws.async_handshake(hostHeader, u->target, [&](beast::error_code e2) { result = e2; });
        });
        impl->ioc.run();
        if (result) {
            auto why = result == beast::error::timeout ? std::string("timeout") : result.message();
            if (result == asio::error::connection_refused) why = "connection refused";
            return err("DevTools 连接失败：{}: {}", wsURL, why);
        }
        lowest.expires_never();
        ws.read_message_max(kMaxMessage);
        ws.auto_fragment(false);
        websocket::stream_base::timeout opt{};
        opt.handshake_timeout = std::chrono::seconds(5);
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
        ws.set_option(opt);
        impl->ioc.restart();
        impl->work.emplace(impl->ioc.get_executor());
        impl->doRead();
        auto* raw = impl.get();
        impl->thread = std::thread([raw] {
            for (;;) {
                try {
                    raw->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    raw->failAll(e.what());
                }
            }
        });
        return std::make_shared<Connection>(std::move(impl));
    } catch (const std::exception& e) {
        return err("DevTools 连接失败：{}: {}", wsURL, e.what());
    }
}

Result<std::shared_ptr<Connection>> Connection::openBrowser(int port, Duration timeout) {
    auto r = localGet(port, "/json/version", timeout);
    if (!r) return r.error();
    if (r->status != 200) return err("DevTools /json/version: HTTP {}", r->status);
    auto j = json::parse(r->body, nullptr, false);
    auto ws = strField(j, "webSocketDebuggerUrl");
    if (ws.empty()) return err("DevTools /json/version 没有 webSocketDebuggerUrl");
    return open(ws, timeout);
}

Result<json> Connection::call(const std::string& method, const json& params, const std::string& sessionId,
                              Duration timeout) {
    auto p = std::make_shared<Pending>();
    p->method = method;
    int64_t id;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->isClosed) return Error(impl_->closedText());
        id = ++impl_->nextId;
        impl_->pending[id] = p;
    }
    json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!sessionId.empty()) msg["sessionId"] = sessionId;
    impl_->enqueue(std::make_shared<const std::string>(dumpJson(msg)));

    std::unique_lock lk(p->m);
    auto done = [&] { return p->r.has_value(); };
    if (timeout.count() > 0) {
        if (!p->cv.wait_for(lk, timeout, done)) {
            lk.unlock();
            std::lock_guard g(impl_->mu);
            impl_->pending.erase(id);
            return err("DevTools {} timeout（{} ms 内无应答）", method, timeout.count());
        }
    } else {
        p->cv.wait(lk, done);
    }
    return std::move(*p->r);
}

uint64_t Connection::listen(Listener l) {
    std::lock_guard lk(impl_->mu);
    auto id = ++impl_->nextListener;
    impl_->listeners[id] = std::move(l);
    return id;
}

void Connection::unlisten(uint64_t id) {
    std::lock_guard lk(impl_->mu);
    impl_->listeners.erase(id);
}

void Connection::close() {
    impl_->failAll("连接已关闭");
    auto* raw = impl_.get();
    asio::post(impl_->ioc, [raw] {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(raw->ws).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    });
}

bool Connection::closed() const {
    std::lock_guard lk(impl_->mu);
    return impl_->isClosed;
}

std::string Connection::closeReason() const {
    std::lock_guard lk(impl_->mu);
    return impl_->reason;
}

// ---------------------------------------------------------------- Session

Session::Session(std::shared_ptr<Connection> conn, std::string targetId, std::string sessionId)
    : conn_(std::move(conn)), targetId_(std::move(targetId)), sessionId_(std::move(sessionId)) {}

Session::~Session() {
    if (listenerId_) conn_->unlisten(listenerId_);
}

Result<std::shared_ptr<Session>> Session::attach(std::shared_ptr<Connection> conn, const std::string& targetId,
                                                 Duration timeout) {
    auto r = conn->call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "", timeout);
    if (!r) return r.error();
    auto sid = strField(*r, "sessionId");
    if (sid.empty()) return err("DevTools Target.attachToTarget 没有返回会话");
    auto s = std::make_shared<Session>(conn, targetId, sid);
    // The listener holds only the flag, never the session.
    auto flag = s->detached_;
    s->listenerId_ = conn->listen([flag, sid, targetId](const Event& e) {
        if ((e.method == "Target.detachedFromTarget" && strField(e.params, "sessionId") == sid) ||
            ((e.method == "Target.targetDestroyed" || e.method == "Target.targetCrashed") &&
             strField(e.params, "targetId") == targetId) ||
            (e.method == "Inspector.detached" && e.sessionId == sid))
            flag->store(true);
    });
    return s;
}

bool Session::ended() const { return detached_->load() || conn_->closed(); }

void Session::end() { conn_->close(); }

Result<json> Session::call(const std::string& method, const json& params, Duration timeout) {
    if (detached_->load()) return err("DevTools 会话已结束：标签页已关闭");
    return conn_->call(method, params, sessionId_, timeout);
}

Result<json> Session::evaluate(const std::string& expression, Duration timeout) {
    auto r = call("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, timeout);
    if (!r) return r.error();
    auto ex = r->find("exceptionDetails");
    if (ex != r->end() && ex->is_object()) {
        std::string msg;
        auto e = ex->find("exception");
        if (e != ex->end() && e->is_object()) {
            msg = strField(*e, "description");
            if (msg.empty() && e->contains("value")) {
                auto& v = (*e)["value"];
                msg = v.is_string() ? v.get<std::string>() : dumpJson(v);
            }
        }
        if (msg.empty()) msg = strField(*ex, "text");
        if (msg.empty()) msg = "脚本执行异常";
        return Error(msg);
    }
    auto res = r->find("result");
    if (res == r->end() || !res->is_object() || !res->contains("value")) return json(nullptr);
    return (*res)["value"];
}

Status Session::navigate(const std::string& url, Duration timeout) {
    auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(pageMu_);
        if (!pageEnabled_) {
            auto r = call("Page.enable", json::object(), timeout);
            if (!r) return r.error();
            pageEnabled_ = true;
        }
    }
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool loaded = false;
        bool gone = false;
    };
    auto w = std::make_shared<Wait>();
    auto lid = conn_->listen([w, sid = sessionId_](const Event& e) {
        bool load = e.sessionId == sid && e.method == "Page.loadEventFired";
        bool gone = e.method == "__closed" || (e.method == "Inspector.detached" && e.sessionId == sid) ||
                    (e.method == "Target.detachedFromTarget" && strField(e.params, "sessionId") == sid);
        if (!load && !gone) return;
        std::lock_guard lk(w->m);
        (load ? w->loaded : w->gone) = true;
        w->cv.notify_all();
    });
    struct Unlisten {
        Connection* c;
        uint64_t id;
        ~Unlisten() { c->unlisten(id); }
    } guard{conn_.get(), lid};

    auto r = call("Page.navigate", {{"url", url}}, timeout);
    if (!r) return r.error();
    auto errorText = strField(*r, "errorText");
    if (!errorText.empty()) return Error(errorText);
    if (strField(*r, "loaderId").empty()) return okStatus();  // same-document navigation

    std::unique_lock lk(w->m);
    auto done = [&] { return w->loaded || w->gone; };
    if (timeout.count() > 0) {
        auto deadline = start + timeout;
        if (!w->cv.wait_until(lk, deadline, done)) return err("等待页面加载 timeout：{}", url);
    } else {
        w->cv.wait(lk, done);
    }
    if (!w->loaded) {
        if (conn_->closed()) return err("DevTools 连接已断开：{}", conn_->closeReason());
        return err("DevTools 会话已结束：标签页已关闭");
    }
    return okStatus();
}

Status Session::setCookie(const Cookie& c, Duration timeout) {
    json p = {{"name", c.name},     {"value", c.value},   {"domain", c.domain},
              {"path", c.path},     {"secure", c.secure}, {"httpOnly", c.httpOnly}};
    auto r = call("Network.setCookie", p, timeout);
    if (!r) return r.error();
    auto ok = r->find("success");
    if (ok != r->end() && ok->is_boolean() && !ok->get<bool>()) return err("浏览器拒绝了 Cookie {}", c.name);
    return okStatus();
}

Status Session::bringToFront(Duration timeout) {
    auto r = call("Page.bringToFront", json::object(), timeout);
    if (!r) return r.error();
    return okStatus();
}

Status Session::addScriptOnNewDocument(const std::string& source, Duration timeout) {
    auto r = call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}}, timeout);
    if (!r) return r.error();
    auto now = evaluate(source, timeout);
    if (!now) return now.error();
    return okStatus();
}

}  // namespace nimbra::cdp
