// Accepted TCP connections waiting for their hello, and the binding of a
// complete hello to a session. The pending list belongs to the TCP worker
// alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/messages.h"
#include "net/session.h"
#include "net/sock_addr.h"

namespace morvane {

struct PendingTcpConnection {
  int fd = -1;
  int64_t acceptUs = 0;
  int32_t polls = 0;  // passes in which it was watched
  int32_t ipv6 = 0;
  SockAddr peer{};
  std::string peerText;
  std::vector<uint8_t> buffer;
};

// Accepts one connection on `listenFd` into `pending` with the session
// socket options, unless the pending caps are reached (the connection is
// then closed at once). False when accept failed for lack of descriptors or
// memory: the caller leaves the listeners out of its wait for a while.
bool AcceptPending(int listenFd, std::vector<PendingTcpConnection>& pending);

// Result of reading from one pending connection.
enum class PendingStatus { kWaiting, kDrop, kBound };

// Receives what `p` sent and, once its hello is complete, binds it
// (BindTcpHello). kBound: the connection now belongs to a session (returned
// in `bound` when it arrived with stream bytes that must be parsed).
PendingStatus ReceivePending(PendingTcpConnection& p, SessionPtr& bound);

// Binds a complete hello: a live session of the same GUID with the same key
// and an iInitTag at least the new one makes this connection a duplicate
// (closed, nullptr returned); any other live session of that GUID is reset.
// Otherwise a new session takes over the connection's socket and the bytes
// that followed the hello; it starts banned when its GUID is banned. The
// connection is closed when kMaxTcpSessions are live.
SessionPtr BindTcpHello(PendingTcpConnection& p, ClientHello hello, std::vector<uint8_t> rest)
    MORVANE_EXCLUDES(g_sessionMutex);

// Turns on TCP keep-alive (idle 30 s, probes every 5 s, 3 probes); false
// when SO_KEEPALIVE itself is refused.
bool EnableKeepAlive(int fd);

// Applies the socket options of a session connection (keep-alive, non-blocking,
// buffer sizes, no delay). False when keep-alive cannot be enabled.
bool ConfigureSessionSocket(int fd);

}  // namespace morvane
