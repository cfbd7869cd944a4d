// cpp-httplib listens with a backlog of 5: a burst of hundreds of connections
// overflows it, the kernel falls back to SYN cookies and some connections are
// reset. Call after binding to give the listening socket a deep queue.
#pragma once

namespace nimbra {

void deepenListenBacklog(int port, int backlog = 1024);

}  // namespace nimbra
