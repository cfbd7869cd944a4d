#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"

namespace nimbra::platform {

std::vector<fs::path> clashConfigFolders() {
    fs::path home = userProfileDir();
    if (home.empty()) return {};
    return {home / ".config" / "clash", home / ".config" / "mihomo", home / ".clash",
            home / "AppData" / "Roaming" / "clash", home / "AppData" / "Local" / "clash"};
}

bool tcpConnects(const std::string& ipv4, int port, std::chrono::milliseconds timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool open = false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int soErr = 0;
            socklen_t len = sizeof soErr;
            open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
        }
    }
    ::close(fd);
    return open;
}

NetError classifyNetError(long osError) {
    switch (osError) {
        case ECONNREFUSED: return NetError::Refused;
        case ECONNRESET: return NetError::Reset;
        case ETIMEDOUT: return NetError::TimedOut;
        case EPIPE: return NetError::BrokenPipe;
        case EHOSTUNREACH: return NetError::HostUnreachable;
        case ENETUNREACH: return NetError::NetUnreachable;
        default: return NetError::Other;
    }
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

namespace {
// The web engine's libraries start threads before main, so no signal mask
// can keep the quit signals from every thread: the handler only writes a
// byte to a pipe (async-signal-safe), which the waiting thread reads.
int quitPipe[2] = {-1, -1};

extern "C" void noteQuitSignal(int) {
    int saved = errno;
    char b = 1;
    [[maybe_unused]] auto n = ::write(quitPipe[1], &b, 1);
    errno = saved;
}
}  // namespace

void prepareQuitSignals() {
    if (quitPipe[0] < 0 && ::pipe2(quitPipe, O_CLOEXEC) != 0) quitPipe[0] = quitPipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = noteQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

void waitForQuitSignal() {
    char b;
    while (quitPipe[0] >= 0) {
        auto n = ::read(quitPipe[0], &b, 1);
        if (n == 1) return;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Without the pipe: wait for the signal itself.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig;
    sigwait(&set, &sig);
}

void onQuitSignal(std::function<void()> quit) {
    prepareQuitSignals();
    std::thread([quit = std::move(quit)] {
        waitForQuitSignal();
        quit();
    }).detach();
}

bool runOnNewThread(std::function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void quietBrokenPipes() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {
template <class F>
long retrying(F f) {
    long n;
    do n = static_cast<long>(f());
    while (n < 0 && errno == EINTR);
    return n;
}
}  // namespace

int waitSocket(SocketHandle s, SocketWait what, std::chrono::milliseconds timeout) {
    pollfd p{static_cast<int>(s), static_cast<short>(what == SocketWait::Readable ? POLLIN : POLLOUT), 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    return r > 0 ? 1 : r == 0 ? 0 : -1;
}

long socketRead(SocketHandle s, char* buf, size_t size) {
    return retrying([&] { return ::recv(static_cast<int>(s), buf, size, 0); });
}

long socketWrite(SocketHandle s, const char* buf, size_t size) {
    return retrying([&] { return ::send(static_cast<int>(s), buf, size, MSG_NOSIGNAL); });
}

void socketShutdownWrite(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void socketClose(SocketHandle s, bool shutdownFirst) {
    if (shutdownFirst) ::shutdown(static_cast<int>(s), SHUT_RDWR);
    ::close(static_cast<int>(s));
}

SocketHandle socketAccept(SocketHandle listening, long& osError) {
    int fd;
    do fd = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    osError = fd < 0 ? errno : 0;
    return fd;
}

void socketTimeouts(SocketHandle s, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
    for (auto [option, t] : {std::pair{SO_RCVTIMEO, receive}, std::pair{SO_SNDTIMEO, send}}) {
        timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
        ::setsockopt(static_cast<int>(s), SOL_SOCKET, option, &tv, sizeof tv);
    }
}

void socketAddress(SocketHandle s, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? ::getpeername(static_cast<int>(s), sa, &len) : ::getsockname(static_cast<int>(s), sa, &len)) != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

char pathListSeparator() { return ':'; }

std::vector<fs::path> browserCandidates() {
    std::vector<fs::path> c;
    for (const char* p : {"/opt/google/chrome/chrome", "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
                          "/usr/bin/chromium", "/usr/bin/chromium-browser", "/opt/microsoft/msedge/msedge",
                          "/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge"})
        c.emplace_back(p);
    return c;
}

bool hasDisplay() {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* d = std::getenv(v);
        if (d && *d) return true;
    }
    return false;
}

bool browserNeedsNoSandbox() { return ::geteuid() == 0; }

}  // namespace nimbra::platform
