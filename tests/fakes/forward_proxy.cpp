#include "forward_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nimbra::fakes {

namespace {

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}
bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

int dialLoopback(const std::string& host, int port) {
    // *.localhost names are loopback too (the simulators' origins use them).
    bool localName = host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0;
    if (host != "127.0.0.1" && host != "localhost" && !localName) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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

ForwardProxy::ForwardProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0)
        throw std::runtime_error("proxy bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lk(mu_);
            open_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    });
}

ForwardProxy::~ForwardProxy() {
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard lk(mu_);
        for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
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

void ForwardProxy::serve(int client) {
    std::string buf;
    char tmp[65536];
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > 65536) break;
        ssize_t n = ::recv(client, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
    }
    auto mapped = [this](int port) {
        std::lock_guard lk(mu_);
        for (auto [from, to] : portMap_)
            if (from == port) return to;
        return port;
    };
    int upstream = -1;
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
            if (splitHostPort(target, host, port, 443)) upstream = dialLoopback(host, mapped(port));
            if (upstream < 0) {
                sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            } else {
                idx = record({method, target, 0});
                sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
            }
        } else if (target.rfind("http://", 0) == 0) {
            std::string afterScheme = target.substr(7);
            auto slash = afterScheme.find('/');
            std::string hp = afterScheme.substr(0, slash);
            std::string path = slash == std::string::npos ? "/" : afterScheme.substr(slash);
            if (splitHostPort(hp, host, port, 80)) upstream = dialLoopback(host, mapped(port));
            if (upstream < 0) {
                sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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
                sendAll(upstream, out);
            }
        } else {
            sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }
    if (upstream >= 0) {
        if (!rest.empty()) {
            sendAll(upstream, rest);
            addBytes(idx, rest.size());
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        bool open = true;
        while (open && !stop_) {
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(fds[i].fd, tmp, sizeof tmp, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                int to = i == 0 ? upstream : client;
                if (!sendAll(to, tmp, static_cast<size_t>(n))) open = false;
                if (i == 0) addBytes(idx, static_cast<size_t>(n));
            }
        }
        ::close(upstream);
    }
    {
        std::lock_guard lk(mu_);
        std::erase(open_, client);
        ::close(client);
    }
}

}  // namespace nimbra::fakes
