// An HTTP server on 127.0.0.1 whose answers break: it reads each request
// whole, counts it, then cuts the connection at a chosen point (before any
// answer, or after the status line and part of the body), with a reset or
// an orderly close.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::fakes {

class BreakingServer {
public:
    enum class Break {
        ResetBeforeAnswer,  // RST once the request is read, nothing sent
        ResetInBody,        // "200", headers and part of the body, then RST
        CloseInBody,        // the same, then an orderly close (FIN)
    };

    explicit BreakingServer(Break how);
    ~BreakingServer();
    BreakingServer(const BreakingServer&) = delete;
    BreakingServer& operator=(const BreakingServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    // "METHOD /path" of every request read whole, in order.
    std::vector<std::string> requests() const;

    static constexpr size_t kDeclaredBody = 100000;  // the Content-Length sent
    static constexpr size_t kSentBody = 5000;        // what is sent of it

private:
    struct Impl;
    void serve(Impl& m);

    Break how_;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

}  // namespace nimbra::fakes
