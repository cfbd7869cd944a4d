// Small TCP fakes for failure paths: a server that accepts and never answers,
// one that answers with something that is not HTTP, a port whose handshakes
// never complete, and a closed port.
#pragma once
#include <atomic>
#include <memory>
#include <string>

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
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::atomic<int> accepted_{0};
};

// Answers every connection, once it has sent something (or waited 2 s), with
// a line that is neither HTTP nor TLS, and closes it.
class GarbageServer {
public:
    GarbageServer();
    ~GarbageServer();
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::atomic<int> accepted_{0};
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
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A 127.0.0.1 port nothing listens on (connections are refused).
int closedPort();

}  // namespace nimbra::fakes
