// A raw TCP connection to a local server, for requests no HTTP client sends:
// malformed or oversized heads, connections held open.
#pragma once
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::test {

class RawConnection {
public:
    explicit RawConnection(int port) {
        boost::system::error_code ec;
        sock_.connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
        // Non-blocking: reads and sends wait for the socket themselves, with a
        // bound on reads.
        if (!ec) sock_.non_blocking(true, ec);
        if (ec) sock_.close(ec);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return sock_.is_open(); }

    bool sendAll(std::string_view s) {
        if (!connected()) return false;
        while (!s.empty()) {
            boost::system::error_code ec;
            size_t n = sock_.write_some(boost::asio::buffer(s.data(), s.size()), ec);
            if (ec == boost::asio::error::would_block) {
                sock_.wait(sock_.wait_write, ec);
                if (ec) return false;
                continue;
            }
            if (ec) return false;
            s.remove_prefix(n);
        }
        return true;
    }
    // Ends the sending side (the server reads end of stream); reads go on.
    void shutdownSend() {
        boost::system::error_code ec;
        sock_.shutdown(sock_.shutdown_send, ec);
    }
    // Everything the server sends until it closes; `closed` tells whether it
    // did within `waitSeconds` of silence.
    std::string readToEnd(bool& closed, int waitSeconds = 10) {
        std::string out;
        closed = false;
        char buf[4096];
        while (true) {
            boost::system::error_code ec;
            size_t n = readSome(buf, sizeof buf, waitSeconds, ec);
            if (ec == boost::asio::error::timed_out) return out;
            if (ec || n == 0) {
                closed = true;
                return out;
            }
            out.append(buf, n);
        }
    }
    // Sends `text` and reads the status line (empty when nothing came within
    // `waitSeconds`).
    std::string statusAfter(const std::string& text, int waitSeconds) {
        if (!connected()) return "";
        (void)sendAll(text);
        char buf[256];
        boost::system::error_code ec;
        size_t n = readSome(buf, sizeof buf, waitSeconds, ec);
        if (ec || n == 0) return "";
        std::string line(buf, n);
        return line.substr(0, line.find("\r\n"));
    }

private:
    // One read, given up after `waitSeconds` of silence (ec is then
    // timed_out). The wait is the socket's own, not an io_context's: a test
    // may hold hundreds of these connections.
    size_t readSome(char* buf, size_t size, int waitSeconds, boost::system::error_code& ec) {
        namespace ops = boost::asio::detail::socket_ops;
        if (!connected()) {
            ec = boost::asio::error::not_connected;
            return 0;
        }
        while (true) {
            int ready = ops::poll_read(sock_.native_handle(), 0, waitSeconds * 1000, ec);
            if (ready < 0) return 0;
            if (ready == 0) {
                ec = boost::asio::error::timed_out;
                return 0;
            }
            size_t n = sock_.read_some(boost::asio::buffer(buf, size), ec);
            if (ec != boost::asio::error::would_block) return n;
        }
    }
    // Connections only wait through their sockets, so they can share one.
    static boost::asio::io_context& context() {
        static boost::asio::io_context io;
        return io;
    }

    boost::asio::ip::tcp::socket sock_{context()};
};

}  // namespace nimbra::test
