#include "breaking_server.h"

#include <chrono>
#include <cstdlib>

#include "common/strings.h"
#include "timed_io.h"

namespace nimbra::fakes {

namespace asio = timed::asio;
using timed::error_code;
using timed::tcp;
using namespace std::chrono_literals;

struct BreakingServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor = timed::listenLoopback(io, 16);
    tcp::socket conn{io};
};

namespace {

// Closing with a zero linger time sends RST instead of FIN.
void resetClose(tcp::socket& s) {
    error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

}  // namespace

BreakingServer::BreakingServer(Break how) : how_(how), impl_(std::make_unique<Impl>()) {
    port_ = impl_->acceptor.local_endpoint().port();
    thread_ = std::thread([this] {
        auto& m = *impl_;
        while (!stop_) {
            if (!timed::accept(m.io, m.acceptor, m.conn, 50ms)) continue;
            serve(m);
            error_code ec;
            m.conn.close(ec);
        }
    });
}

BreakingServer::~BreakingServer() {
    stop_ = true;
    thread_.join();
}

std::string BreakingServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> BreakingServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void BreakingServer::serve(Impl& m) {
    // Reads are bounded, so a client that stalls cannot hang the server.
    auto recvSome = [&](char* buf, size_t n) {
        error_code ec;
        return timed::readSome(m.io, m.conn, buf, n, 5000ms, ec);
    };
    std::string in;
    char buf[65536];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        size_t n = recvSome(buf, sizeof buf);
        if (n == 0 || in.size() > (1u << 20)) return;
        in.append(buf, n);
    }
    std::string head = in.substr(0, headEnd + 2);
    size_t declared = 0;
    for (size_t pos = head.find("\r\n") + 2; pos < head.size();) {
        auto eol = head.find("\r\n", pos);
        auto line = head.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon != std::string::npos && toLowerASCII(line.substr(0, colon)) == "content-length")
            declared = std::strtoull(trimSpace(line.substr(colon + 1)).c_str(), nullptr, 10);
    }
    // The whole request is read before the connection breaks: the server had
    // every chance to act on it.
    size_t have = in.size() - (headEnd + 4);
    while (have < declared) {
        size_t n = recvSome(buf, sizeof buf);
        if (n == 0) return;
        have += n;
    }
    auto reqLine = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lk(mu_);
        requests_.push_back(reqLine.substr(0, reqLine.rfind(' ')));
    }
    if (how_ == Break::ResetBeforeAnswer) return resetClose(m.conn);

    timed::sendAll(m.conn, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(kDeclaredBody) + "\r\n\r\n" + "{\"data\":[{\"b64_json\":\"" +
                               std::string(kSentBody - 22, 'A'));
    // Let the client read what was sent before the connection goes: a reset
    // arriving first could make it drop the unread bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (how_ == Break::ResetInBody) return resetClose(m.conn);
    error_code ec;
    m.conn.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace nimbra::fakes
