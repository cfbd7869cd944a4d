#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace nimbra::fakes {

namespace {

int listenLoopback(int backlog, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int connectNonBlocking(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

std::string loopURL(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

SilentServer::SilentServer() {
    fd_ = listenLoopback(128, &port_);
    thread_ = std::thread([this] {
        std::vector<pollfd> fds;
        char buf[16384];
        while (!stop_) {
            fds.clear();
            fds.push_back({fd_, POLLIN, 0});
            {
                std::lock_guard lk(mu_);
                for (int c : conns_) fds.push_back({c, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard lk(mu_);
                    conns_.push_back(c);
                    ++accepted_;
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    // Drain what the client sent; keep the connection open until it closes.
                    ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0) {
                        std::lock_guard lk(mu_);
                        std::erase(conns_, fds[i].fd);
                        ::close(fds[i].fd);
                    }
                }
            }
        }
    });
}

SilentServer::~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
}

std::string SilentServer::url(const std::string& path) const { return loopURL(port_, path); }

BlackholePort::BlackholePort() {
    fd_ = listenLoopback(0, &port_);
    // Fill the accept queue (backlog 0 still admits one or two) and wait until
    // a further attempt stays pending.
    for (int i = 0; i < 8; ++i) {
        int c = connectNonBlocking(port_);
        pollfd p{c, POLLOUT, 0};
        bool done = ::poll(&p, 1, 200) == 1;
        fillers_.push_back(c);
        if (!done) break;
    }
}

BlackholePort::~BlackholePort() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
}

std::string BlackholePort::url(const std::string& path) const { return loopURL(port_, path); }

int closedPort() {
    int port = 0;
    int fd = listenLoopback(1, &port);
    ::close(fd);
    return port;
}

}  // namespace nimbra::fakes
