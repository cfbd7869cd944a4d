#include "sockets.h"

#include <chrono>
#include <thread>
#include <vector>

#include "timed_io.h"

namespace nimbra::fakes {

namespace asio = timed::asio;
using timed::error_code;
using timed::tcp;
using namespace std::chrono_literals;

namespace {

std::string loopURL(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Reads and drops what the peer sends until it closes; the socket lives as
// long as the reads go on.
void drain(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::vector<char>> buf) {
    s->async_read_some(asio::buffer(*buf), [s, buf](error_code ec, size_t) {
        if (!ec) drain(s, buf);
    });
}

}  // namespace

struct SilentServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor = timed::listenLoopback(io, 128);
    std::atomic<int>* accepted = nullptr;
    std::thread thread;

    void acceptNext() {
        acceptor.async_accept([this](error_code ec, tcp::socket s) {
            if (ec) return;
            ++*accepted;
            drain(std::make_shared<tcp::socket>(std::move(s)), std::make_shared<std::vector<char>>(16384));
            acceptNext();
        });
    }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accepted = &accepted_;
    impl_->acceptNext();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

SilentServer::~SilentServer() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string SilentServer::url(const std::string& path) const { return loopURL(port_, path); }

struct GarbageServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor = timed::listenLoopback(io, 16);
    std::atomic<bool> stop{false};
    std::thread thread;
};

GarbageServer::GarbageServer() : impl_(std::make_unique<Impl>()) {
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->thread = std::thread([this] {
        auto& m = *impl_;
        char buf[4096];
        while (!m.stop) {
            tcp::socket c(m.io);
            if (!timed::accept(m.io, m.acceptor, c, 50ms)) continue;
            ++accepted_;
            error_code ec;
            timed::readSome(m.io, c, buf, sizeof buf, 2000ms, ec);
            timed::sendAll(c, "SSH-2.0-not-a-proxy\r\n\r\n");
            c.close(ec);
        }
    });
}

GarbageServer::~GarbageServer() {
    impl_->stop = true;
    impl_->thread.join();
}

struct BlackholePort::Impl {
    asio::io_context io;
    tcp::acceptor acceptor = timed::listenLoopback(io, 0);
    std::vector<std::unique_ptr<tcp::socket>> fillers;
};

BlackholePort::BlackholePort() : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    port_ = m.acceptor.local_endpoint().port();
    // Fill the accept queue (backlog 0 still admits one or two) and stop at
    // the first attempt that stays pending. The pending attempts are never run
    // again: the sockets are closed with the port.
    for (int i = 0; i < 8; ++i) {
        auto& c = m.fillers.emplace_back(std::make_unique<tcp::socket>(m.io));
        auto done = std::make_shared<bool>(false);
        c->async_connect(timed::loopback(port_), [done](error_code) { *done = true; });
        m.io.restart();
        m.io.run_for(200ms);
        if (!*done) break;
    }
}

BlackholePort::~BlackholePort() {
    // Closing cancels the pending attempt; its handler only needs to run.
    for (auto& c : impl_->fillers) {
        error_code ec;
        c->close(ec);
    }
    impl_->io.restart();
    impl_->io.run();
}

std::string BlackholePort::url(const std::string& path) const { return loopURL(port_, path); }

int closedPort() {
    asio::io_context io;
    auto a = timed::listenLoopback(io, 1);
    return a.local_endpoint().port();
}

}  // namespace nimbra::fakes
