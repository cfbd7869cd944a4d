#include "forward_proxy.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>

#include "timed_io.h"

namespace nimbra::fakes {

namespace asio = timed::asio;
using timed::error_code;
using timed::tcp;
using namespace std::chrono_literals;

// The listener, or one connection being served: each has its own io_context,
// run by its own thread.
struct ForwardProxy::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::socket client{io};
    tcp::socket upstream{io};
};

namespace {

bool dialLoopback(tcp::socket& s, const std::string& host, int port) {
    // *.localhost names are loopback too (the simulators' origins use them).
    bool localName = host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0;
    if (host != "127.0.0.1" && host != "localhost" && !localName) return false;
    error_code ec;
    s.connect(timed::loopback(port), ec);
    if (ec) s.close(ec);
    return s.is_open();
}

// "host:port" -> parts.
bool splitHostPort(const std::string& hp, std::string& host, int& port, int defPort) {
    auto c = hp.rfind(':');
    if (c == std::string::npos) {
        host = hp;
        port = defPort;
        return !host.empty();
    }
    host = hp.substr(0, c);
    try {
        port = std::stoi(hp.substr(c + 1));
    } catch (...) {
        return false;
    }
    return !host.empty();
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

ForwardProxy::ForwardProxy() : listener_(std::make_unique<Impl>()) {
    listener_->acceptor = timed::listenLoopback(listener_->io, 512);
    port_ = listener_->acceptor.local_endpoint().port();
    acceptor_ = std::thread([this] {
        auto& l = *listener_;
        std::unique_ptr<Impl> conn;
        while (!stop_) {
            // Accepted straight onto the connection's own io_context.
            if (!conn) conn = std::make_unique<Impl>();
            if (!timed::accept(l.io, l.acceptor, conn->client, 50ms)) continue;
            std::lock_guard lk(mu_);
            workers_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
        }
    });
}

ForwardProxy::~ForwardProxy() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
}

std::vector<ForwardProxy::Entry> ForwardProxy::entries() const {
    std::lock_guard lk(mu_);
    return entries_;
}
size_t ForwardProxy::count() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}
void ForwardProxy::mapPort(int from, int to) {
    std::lock_guard lk(mu_);
    portMap_.emplace_back(from, to);
}
int ForwardProxy::mapped(int port) const {
    std::lock_guard lk(mu_);
    for (auto [from, to] : portMap_)
        if (from == port) return to;
    return port;
}
void ForwardProxy::clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
}
size_t ForwardProxy::record(Entry e) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(e));
    return entries_.size() - 1;
}
void ForwardProxy::addBytes(size_t idx, size_t n) {
    std::lock_guard lk(mu_);
    if (idx < entries_.size()) entries_[idx].bytesUp += n;
}

void ForwardProxy::serve(std::unique_ptr<Impl> m) {
    std::string buf;
    char tmp[65536];
    size_t headEnd;
    // The waits are short so that a closing proxy is not held up by a client
    // that never finishes its head.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos && !stop_) {
        if (buf.size() > 65536) break;
        error_code ec;
        size_t n = timed::readSome(m->io, m->client, tmp, sizeof tmp, 100ms, ec);
        if (ec == asio::error::timed_out) continue;
        if (n == 0) break;
        buf.append(tmp, n);
    }
    bool through = false;
    size_t idx = SIZE_MAX;
    std::string rest;
    if (headEnd != std::string::npos) {
        std::string head = buf.substr(0, headEnd + 2);
        rest = buf.substr(headEnd + 4);
        auto eol = head.find("\r\n");
        std::string reqLine = head.substr(0, eol);
        auto sp1 = reqLine.find(' '), sp2 = reqLine.rfind(' ');
        std::string method = reqLine.substr(0, sp1);
        std::string target = sp1 != std::string::npos && sp2 > sp1 ? reqLine.substr(sp1 + 1, sp2 - sp1 - 1) : "";
        std::string version = sp2 != std::string::npos ? reqLine.substr(sp2 + 1) : "HTTP/1.1";
        std::string host;
        int port = 0;
        if (method == "CONNECT") {
            if (splitHostPort(target, host, port, 443)) through = dialLoopback(m->upstream, host, mapped(port));
            if (!through) {
                timed::sendAll(m->client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            } else {
                idx = record({method, target, 0});
                timed::sendAll(m->client, "HTTP/1.1 200 Connection established\r\n\r\n");
            }
        } else if (target.rfind("http://", 0) == 0) {
            std::string afterScheme = target.substr(7);
            auto slash = afterScheme.find('/');
            std::string hp = afterScheme.substr(0, slash);
            std::string path = slash == std::string::npos ? "/" : afterScheme.substr(slash);
            if (splitHostPort(hp, host, port, 80)) through = dialLoopback(m->upstream, host, mapped(port));
            if (!through) {
                timed::sendAll(m->client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            } else {
                idx = record({method, target, 0});
                // Origin-form upstream, one request per connection.
                std::string out = method + " " + path + " " + version + "\r\n";
                size_t pos = eol + 2;
                while (pos < head.size()) {
                    auto e = head.find("\r\n", pos);
                    std::string line = head.substr(pos, e - pos);
                    pos = e + 2;
                    std::string name = lower(line.substr(0, line.find(':')));
                    if (name == "proxy-connection" || name == "connection" || name == "proxy-authorization") continue;
                    out += line + "\r\n";
                }
                out += "Connection: close\r\n\r\n";
                timed::sendAll(m->upstream, out);
            }
        } else {
            timed::sendAll(m->client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }
    if (through) {
        if (!rest.empty()) {
            timed::sendAll(m->upstream, rest);
            addBytes(idx, rest.size());
        }
        // Both directions at once until either side closes.
        bool open = true;
        using Buffer = std::array<char, 65536>;
        Buffer up, down;
        std::function<void(tcp::socket*, tcp::socket*, Buffer*, bool)> pump = [&](tcp::socket* from, tcp::socket* to,
                                                                                Buffer* b, bool upward) {
            from->async_read_some(asio::buffer(*b), [&, from, to, b, upward](error_code ec, size_t n) {
                if (!open) return;
                if (ec || !timed::sendAll(*to, std::string_view(b->data(), n))) {
                    open = false;
                    m->io.stop();
                    return;
                }
                if (upward) addBytes(idx, n);
                pump(from, to, b, upward);
            });
        };
        pump(&m->client, &m->upstream, &up, true);
        pump(&m->upstream, &m->client, &down, false);
        while (open && !stop_) {
            m->io.restart();
            m->io.run_for(100ms);
        }
        // Closing cancels the reads still pending; their handlers only need to run.
        open = false;
        error_code ec;
        m->upstream.close(ec);
        m->client.close(ec);
        m->io.restart();
        m->io.run();
    }
}

}  // namespace nimbra::fakes
