// An HTTP forward proxy on 127.0.0.1: absolute-form requests and CONNECT
// tunnels, to loopback targets only. It records what passed through it.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::fakes {

class ForwardProxy {
public:
    struct Entry {
        std::string method;  // "GET", "POST", "CONNECT"
        std::string target;  // absolute URL or host:port
        size_t bytesUp = 0;  // bytes after the request head, client to target
    };

    ForwardProxy();
    ~ForwardProxy();
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Entry> entries() const;
    size_t count() const;
    void clear();
    // Sends what is addressed to 127.0.0.1:from to 127.0.0.1:to instead, so a
    // target can be unreachable directly yet reachable through the proxy.
    void mapPort(int from, int to);

private:
    struct Impl;
    void serve(std::unique_ptr<Impl> m);
    size_t record(Entry e);
    void addBytes(size_t idx, size_t n);
    int mapped(int port) const;

    std::unique_ptr<Impl> listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    std::vector<std::thread> workers_;
    std::vector<std::pair<int, int>> portMap_;
};

}  // namespace nimbra::fakes
