// Blocking socket steps with a bound on the wait, for fakes that serve one
// connection at a time on a thread of their own. Each step runs the one
// operation on its io_context and cancels it when the time is up, so the
// io_context must have nothing else pending.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace nimbra::fakes::timed {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

namespace detail {
// Runs `io` until `done` or `limit`; on time-out cancels and lets the
// cancelled handler run, so the next step starts clean.
template <class Cancel>
bool finish(asio::io_context& io, milliseconds limit, const bool& done, Cancel cancel) {
    io.restart();
    io.run_for(limit);
    if (done) return true;
    cancel();
    io.restart();
    io.run();
    return false;
}
}  // namespace detail

// Reads what is there (up to n bytes). 0 with `ec` set on end of stream,
// an error, or asio::error::timed_out.
inline size_t readSome(asio::io_context& io, tcp::socket& s, char* buf, size_t n, milliseconds limit,
                       error_code& ec) {
    bool done = false;
    size_t got = 0;
    s.async_read_some(asio::buffer(buf, n), [&](error_code e, size_t k) {
        done = true;
        ec = e;
        got = k;
    });
    error_code ignored;
    // A read that completed just as the time ran out keeps its bytes.
    if (!detail::finish(io, limit, done, [&] { s.cancel(ignored); }) && ec == asio::error::operation_aborted) {
        ec = asio::error::timed_out;
        return 0;
    }
    return got;
}

// Takes the next connection into `out`; false when none came within `limit`.
inline bool accept(asio::io_context& io, tcp::acceptor& a, tcp::socket& out, milliseconds limit) {
    bool done = false;
    error_code ec;
    a.async_accept(out, [&](error_code e) {
        done = true;
        ec = e;
    });
    error_code ignored;
    detail::finish(io, limit, done, [&] { a.cancel(ignored); });
    return !ec;
}

// Sends all of `data`; false when the peer has gone.
inline bool sendAll(tcp::socket& s, std::string_view data) {
    error_code ec;
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
    return !ec;
}

// A listener on 127.0.0.1 with a port of the system's choosing.
inline tcp::acceptor listenLoopback(asio::io_context& io, int backlog) {
    tcp::acceptor a(io, tcp::v4());
    a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a.listen(backlog);
    return a;
}

inline tcp::endpoint loopback(int port) {
    return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

}  // namespace nimbra::fakes::timed
