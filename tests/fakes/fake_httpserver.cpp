#include "fake_httpserver.h"

#include "platform/listen.h"

#include <chrono>

namespace nimbra::fakes {

void ThreadPerTask::enqueue(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> lk(mu_);
        if (--running_ == 0) cv_.notify_all();
    }).detach();
}

void ThreadPerTask::shutdown() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return running_ == 0; });
}

LoopbackServer::LoopbackServer() {
    svr_.new_task_queue = [] { return new ThreadPerTask(); };
    svr_.set_keep_alive_timeout(1);
    svr_.set_read_timeout(30, 0);
    svr_.set_write_timeout(30, 0);
    svr_.set_payload_max_length(256u << 20);
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start(int preferredPort) {
    // The port of an earlier run when it is free, so addresses handed out
    // then still reach this server; any port otherwise.
    if (preferredPort > 0 && preferredPort < 65536 && svr_.bind_to_port("127.0.0.1", preferredPort))
        port_ = preferredPort;
    else
        port_ = svr_.bind_to_any_port("127.0.0.1");
    deepenListenBacklog(port_);
    th_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
    if (th_.joinable()) {
        svr_.stop();
        th_.join();
    }
}

}  // namespace nimbra::fakes
