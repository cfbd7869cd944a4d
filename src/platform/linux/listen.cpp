#include "platform/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

namespace nimbra {

// The library keeps its socket to itself: find ours among the open
// descriptors by its port and re-listen on it.
void deepenListenBacklog(int port, int backlog) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        int fd = std::atoi(it->path().filename().c_str());
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
        int listening = 0;
        socklen_t l2 = sizeof listening;
        if (ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l2) == 0 &&
            listening)
            ::listen(fd, backlog);
    }
}

}  // namespace nimbra
