/*
 * Keeps the process-wide TCP and UDP socket lists in step with the local address candidates.
 * RebuildBoundSockets marks every entry stale when the candidate source worked and opens a socket
 * for each new usable candidate through OpenBoundSocket. It clears the stale mark of entries still
 * listed, falls back to a wildcard socket when nothing is confirmed, closes whatever is still
 * stale and stable-sorts the list by RankOf. Closing a UDP entry first ends the UDP sessions on
 * its descriptor. The list functions expect g_socketMutex to be held, except CloseAllSockets,
 * which takes it.
 */
#include "net/bound_sockets.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/addressing.h"
#include "net/session.h"

namespace morvane {

Mutex g_socketMutex;
SocketLists g_sockets;

namespace {

// Ranks of entries that are not candidates (see SortByRank).
constexpr int64_t kRankNotCandidate = 1000000000;
// Candidate rank is position plus score times 10000, so the third candidate with score 200 ranks 2
// + 2000000; addresses no longer candidates start at 1e9 and the wildcard ranks 2e9.
constexpr int64_t kRankWildcard = 2000000000;
constexpr int64_t kRankScoreFactor = 10000;

// Opens one socket bound to `addr` with the options of its kind; -1 on any
// failure (the candidate is then skipped).
int OpenBoundSocket(SocketKind kind, const SockAddr& addr) {
  const int family = addr.sa.sa_family;
  // CLOEXEC: the host program starts child processes (ffmpeg) that must not
  // inherit the service ports.
  const int fd = ::socket(family, (kind == SocketKind::kUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    const int one = 1;
    // V6ONLY keeps the IPv6 socket to IPv6 traffic only; a failure here is logged and the socket
    // is still used.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      std::printf("setsockopt IPV6_V6ONLY failed, error=%d\n", errno);
    }
  }
  bool ok = true;
  if (kind == SocketKind::kUdp) {
    const int one = 1;
    // SO_BROADCAST lets this UDP socket send broadcasts; each later step runs only if every
    // earlier one succeeded.
    ok = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0;
    ok = ok && ::bind(fd, &addr.sa, SockAddrLength(addr)) == 0;
  } else {
    // Lets a restarted server bind its port while connections of the previous
    // run linger in TIME_WAIT.
    const int one = 1;
    ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    ok = ok && ::bind(fd, &addr.sa, SockAddrLength(addr)) == 0;
    ok = ok && ::listen(fd, kListenBacklog) == 0;
  }
  int nonBlocking = 1;
  ok = ok && ::ioctl(fd, FIONBIO, &nonBlocking) == 0;
  // Any failed step closes the descriptor before returning -1, so nothing is left open.
  if (!ok) {
    ::close(fd);
    return -1;
  }
  // Buffer sizing is best effort and never fails the socket.
  if (kind == SocketKind::kUdp) SetSocketBuffers(fd);
  return fd;
}

// Candidate view shared by both families.
struct Candidate {
  SockAddr addr;
  int32_t score;
};

std::vector<Candidate> CollectCandidates(const std::string& hostName, int family, int port, bool* sourceOk) {
  std::vector<Candidate> out;
  if (family == AF_INET) {
    std::vector<AddrCandidate4> c4;
    *sourceOk = CollectCandidates4(hostName, c4);
    // Candidates arrive sorted, so the position in out is the preference RankOf uses; the port is
    // applied here because candidate addresses carry port 0.
    for (const auto& c : c4) out.push_back({MakeSockAddr4(c.addr.sin_addr, port), c.score});
  } else {
    std::vector<AddrCandidate6> c6;
    *sourceOk = CollectCandidates6(hostName, c6);
    for (const auto& c : c6) out.push_back({MakeSockAddr6(c.addr.sin6_addr, port, c.addr.sin6_scope_id), c.score});
  }
  return out;
}

bool IsUnusable(const SockAddr& a) {
  return a.sa.sa_family == AF_INET ? IsUnusableIPv4(a.v4.sin_addr) : IsUnusableIPv6(a.v6.sin6_addr);
}

// Rank of a bound entry: candidates by position and score, then addresses
// that are no longer candidates, the wildcard last. 64-bit: score x 10000
// exceeds 32 bits for interfaces without a name.
int64_t RankOf(const SockAddr& a, const std::vector<Candidate>& candidates) {
  if (IsWildcard(a)) return kRankWildcard;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Endpoints are compared with their port, so after a port change old entries rank as
    // non-candidates.
    if (SameEndpoint(candidates[i].addr, a)) {
      return static_cast<int64_t>(i) + static_cast<int64_t>(candidates[i].score) * kRankScoreFactor;
    }
  }
  // Non-candidates keep the family's kind weight: an IPv4 link-local address ranks 1000000200,
  // behind a routable one at 1000000000.
  if (a.sa.sa_family == AF_INET) return kRankNotCandidate + (IsLinkLocal4(a.v4.sin_addr) ? kScoreLinkLocal4 : 0);
  return kRankNotCandidate + IPv6KindScore(a.v6.sin6_addr);
}

bool AddressLess(const SockAddr& a, const SockAddr& b) {
  if (a.sa.sa_family == AF_INET) return ntohl(a.v4.sin_addr.s_addr) < ntohl(b.v4.sin_addr.s_addr);
  const int c = std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof(in6_addr));
  if (c != 0) return c < 0;
  return a.v6.sin6_scope_id < b.v6.sin6_scope_id;
}

void CloseEntry(SocketKind kind, BoundSocket& entry) {
  if (entry.fd == -1) return;
  if (kind == SocketKind::kUdp) {
    // Pending P2P replies through this socket are dropped by the remote link
    // once it exists; sessions bound to it end here.
    ResetUdpSessionsOnSocket(entry.fd);
  }
  ::close(entry.fd);
  // Resetting fd to -1 makes a second close of the same entry a no-op.
  entry.fd = -1;
}

// Erasing while iterating uses the iterator erase returns; the result tells callers the list
// shrank.
bool RemoveStale(SocketKind kind, std::vector<BoundSocket>& list) {
  bool removed = false;
  for (auto it = list.begin(); it != list.end();) {
    if (it->stale != 0) {
      CloseEntry(kind, *it);
      it = list.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace

// Tries sizes from largest down and stops at the first one accepted; if none is accepted the
// system defaults stay.
void SetSocketBuffers(int fd) {
  for (int size : kReceiveBufferSizes) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) break;
  }
  for (int size : kSendBufferSizes) {
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0) break;
  }
}

void ReopenBoundSockets(const std::string& hostName, SocketKind kind, int family, int port,
                        std::vector<BoundSocket>& list) {
  // Marking every entry stale closes all of them first, so the rebuild opens fresh sockets even
  // for unchanged addresses.
  for (BoundSocket& entry : list) entry.stale = 1;
  RemoveStale(kind, list);
  RebuildBoundSockets(hostName, kind, family, port, list);
}

bool RebuildBoundSockets(const std::string& hostName, SocketKind kind, int family, int port,
                         std::vector<BoundSocket>& list) {
  bool changed = false;
  bool sourceOk = false;
  const std::vector<Candidate> candidates = CollectCandidates(hostName, family, port, &sourceOk);
  // When the source failed, old entries stay unmarked, so a failed lookup keeps the existing
  // sockets open.
  if (sourceOk) {
    for (BoundSocket& entry : list) entry.stale = 1;
  }

  for (const Candidate& candidate : candidates) {
    if (IsUnusable(candidate.addr)) continue;
    auto existing = std::find_if(list.begin(), list.end(),
                                 [&](const BoundSocket& e) { return SameEndpoint(e.addr, candidate.addr); });
    if (existing != list.end()) {
      existing->stale = 0;
      continue;
    }
    const int fd = OpenBoundSocket(kind, candidate.addr);
    // A candidate that fails to open is skipped and tried again on the next rebuild.
    if (fd < 0) continue;
    BoundSocket entry;
    entry.fd = fd;
    entry.addr = candidate.addr;
    list.push_back(std::move(entry));
    changed = true;
  }

  // The wildcard is used only when no entry was confirmed; unmarked old entries from a failed
  // source count as confirmed.
  const bool anyConfirmed = std::any_of(list.begin(), list.end(), [](const BoundSocket& e) { return e.stale == 0; });
  if (!anyConfirmed) {
    const SockAddr wildcard =
        family == AF_INET ? MakeSockAddr4(in_addr{htonl(INADDR_ANY)}, port) : MakeSockAddr6(in6addr_any, port, 0);
    auto existing =
        std::find_if(list.begin(), list.end(), [&](const BoundSocket& e) { return SameEndpoint(e.addr, wildcard); });
    if (existing != list.end()) {
      existing->stale = 0;
    } else {
      // Stale entries are closed before the wildcard bind, so no other socket in this list still
      // holds the port when it is tried.
      changed = RemoveStale(kind, list) || changed;
      const int fd = OpenBoundSocket(kind, wildcard);
      if (fd >= 0) {
        BoundSocket entry;
        entry.fd = fd;
        entry.addr = wildcard;
        list.push_back(std::move(entry));
        changed = true;
      }
    }
  }
  // Entries still stale were confirmed by neither the candidates nor the wildcard step, so they
  // are closed here.
  changed = RemoveStale(kind, list) || changed;

  // The descriptors are recorded before sorting so that a reordering alone also reports a change;
  // the address tie-break makes the order deterministic.
  std::vector<int> before;
  for (const BoundSocket& e : list) before.push_back(e.fd);
  std::stable_sort(list.begin(), list.end(), [&](const BoundSocket& a, const BoundSocket& b) {
    const int64_t ra = RankOf(a.addr, candidates), rb = RankOf(b.addr, candidates);
    if (ra != rb) return ra < rb;
    return AddressLess(a.addr, b.addr);
  });
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].fd != before[i]) changed = true;
  }
  return changed;
}

void CloseAllSocketsLocked() {
  // TCP and UDP lists go through CloseEntry with their own kind, so UDP sessions are reset before
  // their sockets close.
  for (auto* list : {&g_sockets.tcp4, &g_sockets.tcp6}) {
    for (BoundSocket& e : *list) CloseEntry(SocketKind::kTcp, e);
    list->clear();
  }
  for (auto* list : {&g_sockets.udp4, &g_sockets.udp6}) {
    for (BoundSocket& e : *list) CloseEntry(SocketKind::kUdp, e);
    list->clear();
  }
}

// Locking wrapper for callers that do not already hold g_socketMutex.
void CloseAllSockets() {
  MutexLock lock(g_socketMutex);
  CloseAllSocketsLocked();
}

}  // namespace morvane
