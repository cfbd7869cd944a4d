#include "breaking_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "common/strings.h"

namespace nimbra::fakes {

namespace {

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (k <= 0) return false;
        off += static_cast<size_t>(k);
    }
    return true;
}

// Reads with a bound on the wait, so a client that stalls cannot hang the server.
ssize_t recvSome(int fd, char* buf, size_t n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    return ::recv(fd, buf, n, 0);
}

// Closing with a zero linger time sends RST instead of FIN.
void resetClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

}  // namespace

BreakingServer::BreakingServer(Break how) : how_(how) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind/listen failed");
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) serve(c);
        }
    });
}

BreakingServer::~BreakingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::string BreakingServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> BreakingServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void BreakingServer::serve(int conn) {
    std::string in;
    char buf[65536];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recvSome(conn, buf, sizeof buf);
        if (n <= 0 || in.size() > (1u << 20)) return (void)::close(conn);
        in.append(buf, static_cast<size_t>(n));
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
        ssize_t n = recvSome(conn, buf, sizeof buf);
        if (n <= 0) return (void)::close(conn);
        have += static_cast<size_t>(n);
    }
    auto reqLine = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lk(mu_);
        requests_.push_back(reqLine.substr(0, reqLine.rfind(' ')));
    }
    if (how_ == Break::ResetBeforeAnswer) return resetClose(conn);

    sendAll(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(kDeclaredBody) + "\r\n\r\n" + "{\"data\":[{\"b64_json\":\"" +
                      std::string(kSentBody - 22, 'A'));
    // Let the client read what was sent before the connection goes: a reset
    // arriving first could make it drop the unread bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (how_ == Break::ResetInBody) return resetClose(conn);
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
}

}  // namespace nimbra::fakes
