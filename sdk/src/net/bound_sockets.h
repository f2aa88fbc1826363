// Per-address sockets: one TCP listener and one UDP socket per usable local
// address and family, a wildcard socket only when no per-address socket
// exists. The four lists are guarded by g_socketMutex (socket mutex before
// session mutex when both are taken).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/sock_addr.h"
#include "thread_annotations.h"

namespace morvane {

inline constexpr int kListenBacklog = 4096;
// Socket buffer sizes tried in order until one is accepted.
inline constexpr int kReceiveBufferSizes[] = {1048576, 524288, 262144, 131072};
inline constexpr int kSendBufferSizes[] = {2097152, 1048576, 524288, 262144};

struct BoundSocket {
  int fd = -1;
  int stale = 0;    // 1 while a rebuild has not confirmed the address
  SockAddr addr{};  // the bound address
};

enum class SocketKind { kTcp, kUdp };

struct SocketLists {
  std::vector<BoundSocket> tcp4;
  std::vector<BoundSocket> udp4;
  std::vector<BoundSocket> tcp6;
  std::vector<BoundSocket> udp6;
};

extern Mutex g_socketMutex;
extern SocketLists g_sockets MORVANE_GUARDED_BY(g_socketMutex);

// Reconciles `list` (of `family`, AF_INET or AF_INET6) with the current
// address candidates: keeps sockets whose address is still a candidate,
// opens sockets for new candidates, falls back to one wildcard socket when
// nothing else is bound, closes the rest, and sorts by rank. True when a
// socket was created or removed or the order changed.
bool RebuildBoundSockets(const std::string& hostName, SocketKind kind, int family, int port,
                         std::vector<BoundSocket>& list) MORVANE_REQUIRES(g_socketMutex);

// Closes every socket of `list` (ending the UDP sessions bound to them) and
// builds it again from the current candidates.
void ReopenBoundSockets(const std::string& hostName, SocketKind kind, int family, int port,
                        std::vector<BoundSocket>& list) MORVANE_REQUIRES(g_socketMutex);

// Closes every socket of the four lists and empties them.
void CloseAllSocketsLocked() MORVANE_REQUIRES(g_socketMutex);
void CloseAllSockets() MORVANE_EXCLUDES(g_socketMutex);

// Sets the receive and send buffers by the fallback tables above (UDP
// sockets and accepted TCP connections).
void SetSocketBuffers(int fd);

}  // namespace morvane
