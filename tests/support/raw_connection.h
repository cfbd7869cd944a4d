// A raw TCP connection to a local server, for requests no HTTP client sends:
// malformed or oversized heads, connections held open.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::test {

struct RawConnection {
    int fd = -1;
    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool sendAll(std::string_view s) {
        size_t off = 0;
        while (off < s.size()) {
            auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Everything the server sends until it closes; `closed` tells whether it
    // did within `waitSeconds` of silence.
    std::string readToEnd(bool& closed, int waitSeconds = 10) {
        std::string out;
        closed = false;
        char buf[4096];
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, waitSeconds * 1000) <= 0) return out;
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    // Sends `text` and reads the status line (empty when nothing came within
    // `waitSeconds`).
    std::string statusAfter(const std::string& text, int waitSeconds) {
        if (fd < 0) return "";
        (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        timeval tv{waitSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        auto n = ::recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) return "";
        std::string line(buf, static_cast<size_t>(n));
        return line.substr(0, line.find("\r\n"));
    }
};

}  // namespace nimbra::test
