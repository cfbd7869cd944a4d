// Winsock: the server library's sockets, the proxy probe's connect, error
// codes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/listen.h"
#include "platform/platform.h"

namespace nimbra::platform {

namespace {

// Wraps Winsock calls for the server library and offers a timed TCP connect probe. Sockets cross
// this boundary as SocketHandle integers and are cast back on entry. Waiting, reading, writing and
// accepting report failure as -1; socketAccept also hands out the system's code, which
// classifyNetError sorts into a category. tcpConnects stands apart: it starts Winsock itself and
// opens and closes its own socket.
SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// Winsock must be started once per process before any socket call.
void startWinsock() {
    // A function-local static is initialised once even when threads race here. A failed start
    // needs no handling: the probe's later calls fail and it returns false.
    static const bool started = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
}

}  // namespace

int waitSocket(SocketHandle s, SocketWait what, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = sock(s);
    p.events = what == SocketWait::Readable ? POLLRDNORM : POLLWRNORM;
    int rc = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
    if (rc < 0) return -1;
    // Ready also covers an error or hang-up, which the next read or write then reports. A zero
    // timeout polls; a negative one waits without limit.
    return rc > 0 ? 1 : 0;
}

long socketRead(SocketHandle s, char* buf, size_t size) {
    // Winsock lengths are int, so a 3 GB request is cut to 2147483647 bytes. Callers must accept
    // short counts; 0 means the peer has closed its side.
    int n = ::recv(sock(s), buf, static_cast<int>(size > INT_MAX ? INT_MAX : size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long socketWrite(SocketHandle s, const char* buf, size_t size) {
    int n = ::send(sock(s), buf, static_cast<int>(size > INT_MAX ? INT_MAX : size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void socketShutdownWrite(SocketHandle s) { ::shutdown(sock(s), SD_SEND); }

void socketClose(SocketHandle s, bool shutdownFirst) {
    if (shutdownFirst) ::shutdown(sock(s), SD_BOTH);
    ::closesocket(sock(s));
}

SocketHandle socketAccept(SocketHandle listening, long& osError) {
    SOCKET s = ::accept(sock(listening), nullptr, nullptr);
    // Read at once, before another Winsock call can replace the code.
    osError = s == INVALID_SOCKET ? WSAGetLastError() : 0;
    return s == INVALID_SOCKET ? -1 : static_cast<SocketHandle>(s);
}

void socketTimeouts(SocketHandle s, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
    for (auto [option, t] : {std::pair{SO_RCVTIMEO, receive}, std::pair{SO_SNDTIMEO, send}}) {
        // Winsock wants milliseconds in a DWORD, not a timeval: 5 s is 5000, and 0 means no
        // timeout.
        DWORD ms = static_cast<DWORD>(t.count());
        ::setsockopt(sock(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
    }
}

void socketAddress(SocketHandle s, bool peer, std::string& ip, int& port) {
    // Cleared first, so a failed query or another address family leaves an empty ip and port 0,
    // never old values.
    ip.clear();
    port = 0;
    sockaddr_storage a{};
    int len = sizeof a;
    int rc = peer ? ::getpeername(sock(s), reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(sock(s), reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        // Ports travel high byte first: bytes 1F 90 are 8080.
        port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

bool tcpConnects(const std::string& ipv4, int port, std::chrono::milliseconds timeout) {
    startWinsock();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    // Accepts only a dotted IPv4 literal; a name such as localhost returns false without a lookup.
    if (inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1) return false;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    u_long nonBlocking = 1;
    // Non-blocking, so that connect returns at once and the poll below enforces the timeout.
    ioctlsocket(s, FIONBIO, &nonBlocking);
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLWRNORM;
        // A count of 1 may also be an error event, hence the check for writability.
        if (WSAPoll(&p, 1, static_cast<INT>(timeout.count())) == 1 && (p.revents & POLLWRNORM)) {
            int e = 0;
            int len = sizeof e;
            // Writable alone doesn't prove a connection; SO_ERROR holds the outcome of the
            // attempt, 0 for success.
            ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) == 0 && e == 0;
        }
    }
    ::closesocket(s);
    return ok;
}

NetError classifyNetError(long osError) {
    switch (osError) {
        case WSAECONNREFUSED:
            return NetError::Refused;
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return NetError::Reset;
        case WSAETIMEDOUT:
            return NetError::TimedOut;
        // Sending after this side was shut down: Winsock's counterpart of EPIPE.
        case WSAESHUTDOWN:
            return NetError::BrokenPipe;
        case WSAEHOSTUNREACH:
            return NetError::HostUnreachable;
        case WSAENETUNREACH:
            return NetError::NetUnreachable;
        default:
            return NetError::Other;
    }
}

}  // namespace nimbra::platform

namespace nimbra {

// Winsock ignores a second listen on a listening socket: the deep queue is
// asked for when cpp-httplib is built (CPPHTTPLIB_LISTEN_BACKLOG in the
// top CMakeLists.txt).
void deepenListenBacklog(int, int) {}

}  // namespace nimbra
