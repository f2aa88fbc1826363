/*
 * Takes new TCP connections into a pending list, waits for each one's hello and then binds it to a
 * session. AcceptPending configures each socket and enforces caps on pending connections overall
 * and per host. ReceivePending gathers bytes until ParseTcpHello reports a whole hello and then
 * calls BindTcpHello, which moves the socket out of the pending entry. Under g_sessionMutex it
 * resets older sessions of the same GUID and appends the new record; bytes after the hello go into
 * the session's received stream.
 */
#include "net/tcp_pending.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "clock.h"
#include "net/bound_sockets.h"
#include "net/limits.h"
#include "net/local_peer.h"
#include "settings.h"

namespace morvane {
namespace {

// With these values a peer that stops answering is dropped after about 30 + 5 × 3 = 45 seconds of
// silence.
constexpr int kKeepAliveIdleS = 30;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveCount = 3;
constexpr size_t kAcceptAddressBytes = 512;

bool SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool RemoteLinkEnabledNow() {
  MutexLock lock(g_settingsMutex);
  return g_settings.remoteLinkEnabled != 0;
}

}  // namespace

bool EnableKeepAlive(int fd) {
  // Only SO_KEEPALIVE must succeed; the timing options are best effort and their failures are
  // ignored.
  if (!SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return false;
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleS);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount);
  return true;
}

bool ConfigureSessionSocket(int fd) {
  if (!EnableKeepAlive(fd)) return false;
  int nonBlocking = 1;
  ::ioctl(fd, FIONBIO, &nonBlocking);
  SetSocketBuffers(fd);
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  return true;
}

bool AcceptPending(int listenFd, std::vector<PendingTcpConnection>& pending) {
  // Room beyond any sockaddr; the copy below is capped at the size of SockAddr, so a longer
  // address is cut short.
  alignas(sockaddr_storage) uint8_t address[kAcceptAddressBytes] = {};
  socklen_t length = sizeof address;
  const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(address), &length, SOCK_CLOEXEC);
  // False only for descriptor or memory exhaustion, so the caller can tell that another accept
  // would fail at once; EAGAIN and other errors give true.
  if (fd < 0) return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);

  PendingTcpConnection p;
  p.fd = fd;
  std::memcpy(&p.peer, address, std::min<size_t>(length, sizeof p.peer));
  p.ipv6 = p.peer.sa.sa_family == AF_INET6 ? 1 : 0;
  // Entries with fd -1 are skipped, since BindTcpHello takes the socket out of an entry before it
  // is removed.
  const size_t fromHost = std::count_if(pending.begin(), pending.end(), [&](const PendingTcpConnection& q) {
    return q.fd != -1 && SameHost(q.peer, p.peer);
  });
  // A refused connection is closed, yet the result is true, because the accept itself worked.
  if (pending.size() >= kMaxPendingConnections || fromHost >= kMaxPendingPerAddress || !ConfigureSessionSocket(fd)) {
    ::close(fd);
    return true;
  }
  p.acceptUs = NowMicros();
  p.peerText = AddressText(p.peer);
  pending.push_back(std::move(p));
  return true;
}

PendingStatus ReceivePending(PendingTcpConnection& p, SessionPtr& bound) {
  uint8_t chunk[kTcpReceiveBytes];
  const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
  // Zero means the peer closed. EAGAIN and EINTR add nothing but still fall through, so a buffer
  // that is already long enough is parsed again.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return PendingStatus::kDrop;
  if (n > 0) p.buffer.insert(p.buffer.end(), chunk, chunk + n);
  if (p.buffer.size() <= 4) return PendingStatus::kWaiting;

  ClientHello hello;
  switch (ParseTcpHello(p.buffer, hello)) {
    case HelloStatus::kNotHello:
      return PendingStatus::kDrop;
    case HelloStatus::kNeedMore:
      // A hello still incomplete beyond kPendingMaxHelloBytes drops the connection, bounding the
      // memory of each pending socket.
      return p.buffer.size() > kPendingMaxHelloBytes ? PendingStatus::kDrop : PendingStatus::kWaiting;
    case HelloStatus::kComplete:
      break;
  }
  std::vector<uint8_t> rest(p.buffer.begin() + static_cast<std::ptrdiff_t>(hello.length), p.buffer.end());
  p.buffer.clear();
  bound = BindTcpHello(p, std::move(hello), std::move(rest));
  return PendingStatus::kBound;
}

SessionPtr BindTcpHello(PendingTcpConnection& p, ClientHello hello, std::vector<uint8_t> rest) {
  // Taken with exchange so the pending entry no longer owns the socket on any path, whether it is
  // closed here or stored in the session.
  const int fd = std::exchange(p.fd, -1);
  // A headset away from home comes in only while the owner allows remote access.
  if (!IsLocalPeer(p.peer) && !RemoteLinkEnabledNow()) {
    ::close(fd);
    return nullptr;
  }
  MutexLock lock(g_sessionMutex);
  std::vector<SessionPtr>& list = g_sessions.tcp;
  for (const SessionPtr& s : list) {
    if (!s->IsConnected() || s->guid != hello.guid) continue;
    // Same key with an initTag not older keeps the live session and drops the newcomer: with a
    // live tag of 5, a hello tagged 5 is dropped, while one tagged 6 resets the old session.
    if (s->sessionKey == hello.sessionKey && s->initTag >= hello.initTag) {
      ::close(fd);  // a duplicate of a live session
      return nullptr;
    }
    ResetSession(*s);
  }
  // Retired before the cap check, so records reset just now do not count against kMaxTcpSessions.
  RetireResetSessions(list);
  if (list.size() >= kMaxTcpSessions) {
    ::close(fd);
    return nullptr;
  }

  auto s = std::make_shared<ClientSession>();
  const int64_t now = NowMicros();
  s->tagged = hello.tagged ? 1 : 0;
  s->ipv6 = p.ipv6;
  s->peer = p.peer;
  s->address = p.peerText;
  s->initTag = hello.initTag;
  s->sessionKey = hello.sessionKey;
  s->lastActivityUs.store(now);
  // The banned-notice clock starts at bind time, delaying the first notice by one interval.
  s->lastBannedNoticeUs = now;
  s->resourceListGeneration.fetch_add(1);
  s->banned.store(g_sessions.bannedGuids.count(hello.guid) != 0 ? 1 : 0);
  s->guid = std::move(hello.guid);
  s->name = std::move(hello.name);
  s->received = std::move(rest);
  s->parseAfterBind = !s->received.empty();
  s->tcpSocket.store(fd);
  list.push_back(s);
  // Returns nullptr even after a successful bind when no bytes came with the hello; a non-null
  // result asks the caller to parse the stream at once.
  return s->parseAfterBind ? s : nullptr;
}

}  // namespace morvane
