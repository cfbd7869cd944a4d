/*
 * Runs a DevTools client over two pipes. A command from any thread is given an id and a pending
 * entry, then posted to the I/O thread, which alone touches the streams and queues. Incoming bytes
 * are split at NUL, decoded by parseIncoming() and either complete the matching entry or go to the
 * listeners. Sessions add their session id to the commands and watch events to learn that their
 * tab has gone. A failure on either pipe ends the whole connection through failAll().
 */
#include "browser/cdp.h"


#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/pipe_stream.h"

namespace nimbra::cdp {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// One read's worth; messages longer than this arrive over several reads.
constexpr size_t kReadChunk = 64u << 10;

// A missing key, a value of another type and a non-object all give the empty text, so callers need
// only test for emptiness.
std::string strField(const json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Invalid UTF-8 becomes the replacement character; the library's strict default would throw while
// a command is being built.
std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string sizeText(size_t n) {
    if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
    return std::to_string(n) + " 字节";
}

}  // namespace

// Parses without exceptions: broken JSON or a non-object stays Ignored. An integer "id" makes it a
// Reply before "method" is looked at, and an "error" object wins over "result". For instance
// {"id":7,"error":{"message":"Bad","data":"x"}} becomes failed reply 7 with the text "Bad (x)".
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

// ---------------------------------------------------------------- Connection

namespace {
// One caller's wait for its reply. The waiting thread and the pending map share it, so it stays
// valid when the caller times out just as the I/O thread is about to call set().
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
    platform::PipeStream toBrowser{ioc};    // commands
    platform::PipeStream fromBrowser{ioc};  // replies and events
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    size_t maxMessage = kMaxMessage;
    std::vector<char> chunk = std::vector<char>(kReadChunk);
    std::string partial;                                 // I/O thread only
    std::deque<std::shared_ptr<const std::string>> wq;  // I/O thread only
    // Set once the descriptors are closed (I/O thread only): a completion
    // already queued then finds the queue gone and must not touch it.
    bool ioClosed = false;

    // Guards the members below. It is released before a listener runs or a Pending is completed,
    // so neither can deadlock against it.
    mutable std::mutex mu;
    std::map<int64_t, std::shared_ptr<Pending>> pending;
    std::map<uint64_t, Listener> listeners;
    bool isClosed = false;
    std::string reason;
    int64_t nextId = 0;
    uint64_t nextListener = 0;

    std::string closedText() const { return "DevTools 连接已断开：" + reason; }

    // Ends the connection logically, once: the first reason is kept and later calls return early.
    // Waiting commands fail first, then listeners get "__closed", which navigate() watches for. It
    // runs on the calling thread, which for close() need not be the I/O thread. Closing the
    // streams is left to closeDescriptors().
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
        for (auto& [id, p] : pend) p->set(Error(ErrorKind::closed, "DevTools 连接已断开：" + why));
        Event closed{"", "__closed", json::object()};
        for (auto& l : ls) l(closed);
    }

    // I/O thread only.
    void closeDescriptors() {
        ioClosed = true;
        error_code ec;
        toBrowser.close(ec);
        fromBrowser.close(ec);
        // A write in flight holds its own reference to its message, so clearing the queue does not
        // free that buffer.
        wq.clear();
    }

    void dispatch(std::string_view text) {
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
            // Calling a copy outside the lock lets a listener use listen() or unlisten(). It also
            // means that a listener may still run just after unlisten() returned, so whatever it
            // captures must stay valid by itself.
            for (auto& [id, l] : listeners) ls.push_back(l);
        }
        for (auto& l : ls) l(ev);
    }

    // Splits what arrived into NUL-ended messages; the unfinished tail waits
    // for the next read. False once a message outgrew the cap.
    bool consume(std::string_view data) {
        while (!data.empty()) {
            auto nul = data.find('\0');
            auto piece = data.substr(0, nul);
            // Checked before appending, so partial never outgrows the cap: with a cap of 10, 6
            // bytes kept and 5 arriving make 11 and end the connection.
            if (partial.size() + piece.size() > maxMessage) {
                failAll("DevTools 消息超过上限（" + sizeText(maxMessage) + "）");
                return false;
            }
            if (nul == std::string_view::npos) {
                partial.append(piece);
                return true;
            }
            // A message that fits in one read is dispatched from the read buffer without a copy.
            // If "ab", NUL, "cd" arrives and then "e", NUL, the first dispatch is "ab" and the
            // second "cde".
            if (partial.empty()) {
                dispatch(piece);
            } else {
                partial.append(piece);
                std::string msg;
                msg.swap(partial);
                dispatch(msg);
            }
            data.remove_prefix(nul + 1);
        }
        return true;
    }

    void doRead() {
        fromBrowser.async_read_some(asio::buffer(chunk), [this](error_code ec, size_t n) {
            if (ioClosed) return;  // finished just before the close; nobody waits for it
            if (ec) {
                if (ec != asio::error::operation_aborted)
                    failAll(ec == asio::error::eof ? "浏览器关闭了连接" : ec.message());
                closeDescriptors();
                return;
            }
            if (!consume(std::string_view(chunk.data(), n))) {
                closeDescriptors();
                return;
            }
            doRead();
        });
    }

    // Callable from any thread. Commands may be queued in another order than their ids were given,
    // which does no harm because replies are matched by id.
    void enqueue(std::shared_ptr<const std::string> s) {
        asio::post(ioc, [this, s = std::move(s)] {
            {
                std::lock_guard lk(mu);
                if (isClosed) return;
            }
            if (ioClosed) return;
            wq.push_back(s);
            // The message being written stays at the front until it is done, so a size of 1 means
            // that no write is running. Two writes at once could mix the bytes of two commands.
            if (wq.size() == 1) doWrite();
        });
    }

    void doWrite() {
        auto msg = wq.front();  // the handler owns the buffer, whatever happens to the queue
        asio::async_write(toBrowser, asio::buffer(*msg), [this, msg](error_code ec, size_t) {
            // The read side may have closed everything while this write was
            // finishing: its completion still arrives, to an empty queue.
            if (ioClosed) return;
            if (ec) {
                if (ec != asio::error::operation_aborted)
                    failAll(ec == asio::error::broken_pipe ? "浏览器关闭了连接" : ec.message());
                closeDescriptors();
                return;
            }
            wq.pop_front();
            if (!wq.empty()) doWrite();
        });
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: close() posts the closing of the streams, which ends the outstanding read,
// and dropping the work guard then lets run() return so that the thread can be joined.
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

Result<std::shared_ptr<Connection>> Connection::openPipe(platform::OwnedHandle write, platform::OwnedHandle read,
                                                         size_t maxMessage) {
    if (!write.valid() || !read.valid() || write.get() == read.get()) {
        // When both owners hold the same handle, one lets go of it so that it is not closed twice.
        if (write.get() == read.get()) (void)write.release();
        return err("DevTools 管道无效");
    }
    try {
        auto impl = std::make_unique<Impl>();
        impl->maxMessage = maxMessage > 0 ? maxMessage : kMaxMessage;
        platform::assignPipe(impl->toBrowser, std::move(write));
        platform::assignPipe(impl->fromBrowser, std::move(read));
        impl->work.emplace(impl->ioc.get_executor());
        impl->doRead();
        auto* raw = impl.get();
        impl->thread = std::thread([raw] {
            // A write to a pipe the browser let go of must come back as an
            // error, not end the program.
            platform::quietBrokenPipes();
            // After an exception the loop can be entered again. Doing so keeps the thread able to
            // carry out the closing that close() posts later.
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
        return err("DevTools 管道打开失败：{}", e.what());
    }
}

// The entry is registered before the command is sent, so even an immediate reply finds it. If the
// connection ends in between, failAll() completes the entry and the queued message is dropped. On
// the I/O thread this call would wait for itself.
Result<json> Connection::call(const std::string& method, const json& params, const std::string& sessionId,
                              Duration timeout) {
    auto p = std::make_shared<Pending>();
    p->method = method;
    int64_t id;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->isClosed) return Error(ErrorKind::closed, impl_->closedText());
        id = ++impl_->nextId;
        impl_->pending[id] = p;
    }
    json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!sessionId.empty()) msg["sessionId"] = sessionId;
    auto text = dumpJson(msg);
    text.push_back('\0');  // dumped JSON never holds a raw NUL
    impl_->enqueue(std::make_shared<const std::string>(std::move(text)));

    std::unique_lock lk(p->m);
    auto done = [&] { return p->r.has_value(); };
    if (timeout.count() > 0) {
        if (!p->cv.wait_for(lk, timeout, done)) {
            // The Pending lock is given up before mu is taken, so the two are never held together.
            // After the erase a late reply is ignored, though the browser may still have carried
            // out the command.
            lk.unlock();
            std::lock_guard g(impl_->mu);
            impl_->pending.erase(id);
            return err(ErrorKind::timeout, "DevTools {} timeout（{} ms 内无应答）", method, timeout.count());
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

// Waiting callers fail at once on this thread, while the streams are closed on the I/O thread that
// uses them. The raw pointer stays valid because the destructor either joins that thread or leaves
// the Impl allocated.
void Connection::close() {
    impl_->failAll("连接已关闭");
    auto* raw = impl_.get();
    asio::post(impl_->ioc, [raw] { raw->closeDescriptors(); });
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
    // Listener ids start at 1, so 0 means that attach() registered none.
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
    // A detach names the session in its params, a destroyed or crashed tab names its target, and
    // Inspector.detached arrives on the session itself. The ids are compared because other tabs
    // may share the connection.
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

// Only new commands are refused here. One already waiting when the tab goes is not woken by the
// flag: it ends by a reply, its time-out or the end of the connection.
Result<json> Session::call(const std::string& method, const json& params, Duration timeout) {
    if (detached_->load()) return err(ErrorKind::closed, "DevTools 会话已结束：标签页已关闭");
    return conn_->call(method, params, sessionId_, timeout);
}

Result<json> Session::evaluate(const std::string& expression, Duration timeout) {
    auto r = call("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, timeout);
    if (!r) return r.error();
    auto ex = r->find("exceptionDetails");
    if (ex != r->end() && ex->is_object()) {
        // The first text that is not empty is used: the exception's description, the thrown value,
        // the general text, then a fixed message. A script that throws the string "off-origin" has
        // no description, so the error is that string.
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
    // A script result of undefined carries no "value" and reaches the caller as null.
    if (res == r->end() || !res->is_object() || !res->contains("value")) return json(nullptr);
    return (*res)["value"];
}

Status Session::navigate(const std::string& url, Duration timeout) {
    auto start = std::chrono::steady_clock::now();
    {
        // Page events arrive only after Page.enable. The lock makes concurrent callers wait for
        // one enabling, and a failure leaves the flag unset so that the next call tries again.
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
    // Shared with the listener, which may outlast this call. It is registered before Page.navigate
    // is sent, as the load event could otherwise pass unseen before the reply is handled.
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
        // Counted from the start of navigate(), so time spent on the commands shortens the wait:
        // of 30000 ms, 4000 ms already used leave 26000 ms.
        auto deadline = start + timeout;
        if (!w->cv.wait_until(lk, deadline, done)) return err(ErrorKind::timeout, "等待页面加载 timeout：{}", url);
    } else {
        w->cv.wait(lk, done);
    }
    if (!w->loaded) {
        if (conn_->closed()) return err(ErrorKind::closed, "DevTools 连接已断开：{}", conn_->closeReason());
        return err(ErrorKind::closed, "DevTools 会话已结束：标签页已关闭");
    }
    return okStatus();
}

Status Session::setCookie(const Cookie& c, Duration timeout) {
    json p = {{"name", c.name},     {"value", c.value},   {"domain", c.domain},
              {"path", c.path},     {"secure", c.secure}, {"httpOnly", c.httpOnly}};
    auto r = call("Network.setCookie", p, timeout);
    if (!r) return r.error();
    // A refusal comes inside a successful reply. Only an explicit false counts; a reply without
    // "success" passes.
    auto ok = r->find("success");
    if (ok != r->end() && ok->is_boolean() && !ok->get<bool>()) return err("浏览器拒绝了 Cookie {}", c.name);
    return okStatus();
}

Status Session::bringToFront(Duration timeout) {
    auto r = call("Page.bringToFront", json::object(), timeout);
    if (!r) return r.error();
    return okStatus();
}

// Registering first means that a page opened between the two steps still gets the script. If the
// immediate run fails, the error is returned but the registration remains.
Status Session::addScriptOnNewDocument(const std::string& source, Duration timeout) {
    auto r = call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}}, timeout);
    if (!r) return r.error();
    auto now = evaluate(source, timeout);
    if (!now) return now.error();
    return okStatus();
}

}  // namespace nimbra::cdp
