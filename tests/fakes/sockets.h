// Small TCP fakes for failure paths: a server that accepts and never answers,
// a port whose handshakes never complete, and a closed port.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::fakes {

// Accepts connections and reads what arrives, but never answers.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> conns_;
};

// A listener whose accept queue is full: new connection attempts get no
// answer, so a client's connect times out (on loopback).
class BlackholePort {
public:
    BlackholePort();
    ~BlackholePort();
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A 127.0.0.1 port nothing listens on (connections are refused).
int closedPort();

}  // namespace nimbra::fakes
