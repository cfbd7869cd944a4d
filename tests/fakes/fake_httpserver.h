// A loopback HTTP server for the fakes: binds 127.0.0.1 on a port the OS
// picks, serves on its own thread, one thread per connection so that hundreds
// of slow requests can be in flight at once.
#pragma once
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nimbra::fakes {

class ThreadPerTask : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
};

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& http() { return svr_; }
    // Binds and starts serving; call after the routes are set up.
    // preferredPort: tried first, any free port when it is taken.
    void start(int preferredPort = 0);
    void stop();
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server svr_;
    std::thread th_;
    int port_ = 0;
};

}  // namespace nimbra::fakes
