// DESIGN: TCP worker body (NetTcpSendRecvRun).
//
// Runs on the caller's TCP thread between InitMorvane and UninitMorvane.
// Owns: the pending connections (accepted, hello not complete), the I/O of
// every TCP session (socket, output queue, received stream), the relay
// links (RelayTcp) with the TCP relay targets, and its last-seen network
// generation, settings version and resolved-relay counter.
// Reads: the TCP listeners (copied under g_socketMutex each pass), the TCP
// session list (copied under g_sessionMutex each pass), the published
// resource list, the requests' chunk queues.
// Locks: g_socketMutex for the address-change check, the listener rebuild
// and the listener copy; g_sessionMutex to copy the session list, bind a
// hello and reset a session (never both at once here).
//
// One pass: follow address changes (the relay links close and the relays get
// a fresh announce), the resolver and settings; the relay connection round
// and server ID reports; push resource lists, banned notices and video
// chunks to the sessions; one poll over the wake eventfd, the relay links,
// the pending connections, the sessions (write-watched while output waits)
// and the listeners; then relay I/O, accept, receive, bind hellos and send.
// The video reader signals the eventfd when it queues a chunk, so a chunk
// after an open or a seek goes out at once instead of after the 100 ms poll
// time-out.
// At stop it closes the pending connections and the relay links and waits up
// to 1 s for the relay name resolver.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clock.h"
#include "morvane/morvane.h"
#include "net/address_source.h"
#include "net/announce.h"
#include "net/bound_sockets.h"
#include "net/limits.h"
#include "net/relay_lists.h"
#include "net/relay_tcp.h"
#include "net/self_ip.h"
#include "net/session_io.h"
#include "net/tcp_pending.h"
#include "net/worker_wake.h"
#include "settings.h"
#include "worker_wait.h"

namespace morvane {
namespace {

constexpr int kResolverWaitSteps = 1000;
constexpr int64_t kResolverWaitStepUs = 1000;
constexpr int kMaxIovPerSend = 64;
// A piece that starts this far into a pass is cut to end at the pass limit.
constexpr size_t kLastPieceStart = kTcpSendPassBytes - kTcpSendPieceBytes;

struct Listeners {
  std::vector<int> v4;
  std::vector<int> v6;
  bool rebuilt = false;
  ListenerAddresses addresses;  // every socket's address, for the relay announce
};

// Follows address changes (rebuilding the listeners) and copies the
// listener descriptors.
Listeners CheckAddressesAndListeners(uint64_t& seenGeneration) {
  MutexLock lock(g_socketMutex);
  Listeners out;
  const uint64_t generation = CheckSelfIPChange();
  if (generation != seenGeneration) {
    seenGeneration = generation;
    const std::string hostName = GetAddressSource().HostName();
    const int port = g_netParams.tcpPort.load();
    RebuildBoundSockets(hostName, SocketKind::kTcp, AF_INET, port, g_sockets.tcp4);
    RebuildBoundSockets(hostName, SocketKind::kTcp, AF_INET6, port, g_sockets.tcp6);
    g_relayLink.reconnect4 = true;
    g_relayLink.reconnect6 = true;
    out.rebuilt = true;
  }
  for (const BoundSocket& s : g_sockets.tcp4) out.v4.push_back(s.fd);
  for (const BoundSocket& s : g_sockets.tcp6) out.v6.push_back(s.fd);
  out.addresses = CopyListenerAddresses();
  return out;
}

// The relay texts the name resolver added since the last look, as TCP targets.
void FollowResolvedRelays(uint64_t& seen) {
  const uint64_t v = g_resolvedRelayCounterTcp.load();
  if (v == seen) return;
  seen = v;
  ParseRelayTexts(RelayTextSource::kResolved, false);
}

void ResetLocked(ClientSession& s) {
  MutexLock lock(g_sessionMutex);
  ResetSession(s);
}

bool IsTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// One recv on a readable session; the stream parser runs on what arrived.
void ReceiveSession(ClientSession& s) {
  const int fd = s.tcpSocket.load();
  if (fd == -1) return;
  uint8_t chunk[kTcpReceiveBytes];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n > 0) {
    s.lastActivityUs.store(NowMicros());
    s.received.insert(s.received.end(), chunk, chunk + n);
    if (!ParseClientStream(s)) ResetLocked(s);
  } else if (n == 0 || !IsTransient(errno)) {
    ResetLocked(s);
  }
}

// Sends up to kTcpSendPassBytes in pieces of kTcpSendPieceBytes straight
// from the queued messages, refilling video chunks while little is waiting.
void SendSession(const std::atomic<bool>& stop, ClientSession& s) {
  size_t sent = 0;
  while (sent < kTcpSendPassBytes) {
    if (s.tcpOutput.Waiting() < kTcpRefillBelowBytes) {
      Refill(stop, s);
      if (s.tcpOutput.Empty()) return;
    }
    const int fd = s.tcpSocket.load();
    if (fd == -1) return;
    size_t piece = kTcpSendPieceBytes;
    if (sent >= kLastPieceStart) piece = kTcpSendPassBytes - sent;
    iovec iov[kMaxIovPerSend];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(s.tcpOutput.Gather(iov, kMaxIovPerSend, piece));
    size_t want = 0;
    for (size_t i = 0; i < msg.msg_iovlen; ++i) want += iov[i].iov_len;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      s.tcpOutput.Consume(static_cast<size_t>(n));
      sent += static_cast<size_t>(n);
      s.lastActivityUs.store(NowMicros());
      if (static_cast<size_t>(n) < want) return;  // the socket is full
      continue;
    }
    if (n == 0 || !IsTransient(errno)) ResetLocked(s);
    return;
  }
}

bool Ready(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

class TcpWorker {
 public:
  explicit TcpWorker(const std::atomic<bool>& stop) : stop_(stop) {}

  void Run() {
    uint64_t seenGeneration = g_networkGeneration.load();
    seenSettings_ = g_settingsVersion.load();
    seenResolved_ = g_resolvedRelayCounterTcp.load();
    {
      MutexLock lock(g_socketMutex);
      relay_.SetRecord(BuildAnnounceRecord(AnnounceForm::kRelay, CopyListenerAddresses(), NowMicros()));
    }
    uint64_t failures = 0;
    while (!stop_.load(std::memory_order_acquire)) {
      GuardedPass("TCP", failures, [&] {
        RunPassFault(WorkerPass::kTcp);
        Pass(seenGeneration);
      });
    }
    for (PendingTcpConnection& p : pending_) {
      if (p.fd != -1) ::close(p.fd);
    }
    pending_.clear();
    relay_.CloseAll();
  }

 private:
  void Pass(uint64_t& seenGeneration) {
    const Listeners listeners = CheckAddressesAndListeners(seenGeneration);
    if (listeners.rebuilt) relay_.CloseAll();
    FollowResolvedRelays(seenResolved_);
    const uint64_t settings = g_settingsVersion.load();
    if (listeners.rebuilt || settings != seenSettings_) {
      seenSettings_ = settings;
      relay_.SetRecord(BuildAnnounceRecord(AnnounceForm::kRelay, listeners.addresses, NowMicros()));
    }
    const std::vector<SessionPtr> sessions = CopyTcpSessions();

    const int64_t now = NowMicros();
    polls_.clear();
    polls_.push_back({WorkerWakeFd(Worker::kTcp), POLLIN, 0});
    const size_t relayAt = polls_.size();
    relay_.Prepare(polls_, now);
    PushResourceLists(sessions);
    ServeSessions(sessions, stop_);
    PreparePending(now);
    const size_t pendingAt = polls_.size();
    for (const PendingTcpConnection& p : pending_) polls_.push_back({p.fd, POLLIN, 0});
    const size_t sessionsAt = polls_.size();
    for (const SessionPtr& s : sessions) {
      const int fd = s->tcpSocket.load();
      const short events = static_cast<short>(POLLIN | (s->tcpOutput.Empty() ? 0 : POLLOUT));
      polls_.push_back({fd, events, 0});  // fd -1 is ignored by poll
    }
    const size_t listenersAt = polls_.size();
    const bool accepting = now >= acceptPausedUntilUs_;
    if (accepting) {
      for (int fd : listeners.v4) polls_.push_back({fd, POLLIN, 0});
      for (int fd : listeners.v6) polls_.push_back({fd, POLLIN, 0});
    }
    int timeoutMs = kTcpPollTimeoutMs;
    if (!accepting) {
      timeoutMs = static_cast<int>(std::min<int64_t>(timeoutMs, (acceptPausedUntilUs_ - now) / 1000 + 1));
    }
    const int ready = ::poll(polls_.data(), polls_.size(), timeoutMs);
    if (ready <= 0) return;

    if (Ready(polls_[0])) DrainWorkerWake(Worker::kTcp);
    relay_.HandleIo(polls_, relayAt, stop_, NowMicros());
    for (size_t i = listenersAt; i < polls_.size(); ++i) {
      if ((polls_[i].revents & POLLIN) != 0 && !AcceptPending(polls_[i].fd, pending_)) {
        acceptPausedUntilUs_ = NowMicros() + kAcceptBackoffUs;
      }
    }
    for (size_t i = 0; i < sessions.size() && !stop_.load(std::memory_order_acquire); ++i) {
      if (Ready(polls_[sessionsAt + i])) ReceiveSession(*sessions[i]);
    }
    ReceiveAllPending(pendingAt);
    for (size_t i = 0; i < sessions.size() && !stop_.load(std::memory_order_acquire); ++i) {
      if ((polls_[sessionsAt + i].revents & POLLOUT) != 0) SendSession(stop_, *sessions[i]);
    }
  }

  // Drops closed and timed-out pending connections and counts the watch.
  void PreparePending(int64_t now) {
    for (PendingTcpConnection& p : pending_) {
      if (p.fd != -1 && now - p.acceptUs > kPendingTimeoutUs && p.polls > kPendingMaxPolls) {
        ::close(p.fd);
        p.fd = -1;
      }
    }
    std::erase_if(pending_, [](const PendingTcpConnection& p) { return p.fd == -1; });
    for (PendingTcpConnection& p : pending_) ++p.polls;
  }

  void ReceiveAllPending(size_t pendingAt) {
    std::vector<SessionPtr> toParse;
    // Accepts above appended to pending_ after the poll set was built; only
    // the entries that were watched are read.
    const size_t watched = std::min(pending_.size(), polls_.size() - pendingAt);
    for (size_t i = 0; i < watched; ++i) {
      PendingTcpConnection& p = pending_[i];
      if (p.fd == -1 || polls_[pendingAt + i].fd != p.fd || !Ready(polls_[pendingAt + i])) continue;
      SessionPtr bound;
      switch (ReceivePending(p, bound)) {
        case PendingStatus::kWaiting:
          break;
        case PendingStatus::kDrop:
          ::close(p.fd);
          p.fd = -1;
          break;
        case PendingStatus::kBound:
          if (bound != nullptr) toParse.push_back(std::move(bound));
          break;
      }
    }
    // A hello followed in the same segment by requests: handled this pass.
    for (const SessionPtr& s : toParse) {
      s->parseAfterBind = false;
      if (!ParseClientStream(*s)) ResetLocked(*s);
    }
  }

  const std::atomic<bool>& stop_;
  uint64_t seenSettings_ = 0;
  uint64_t seenResolved_ = 0;
  RelayTcp relay_;
  std::vector<PendingTcpConnection> pending_;
  std::vector<pollfd> polls_;
  int64_t acceptPausedUntilUs_ = 0;
};

void WaitForRelayResolver() {
  Clock& clock = GetClock();
  for (int i = 0; i < kResolverWaitSteps && IsRelayNameResolverRunning(); ++i) clock.SleepMicros(kResolverWaitStepUs);
}

}  // namespace
}  // namespace morvane

void NetTcpSendRecvRun(std::atomic<bool>* stop, std::atomic<bool>* running) {
  if (stop == nullptr || running == nullptr) return;
  morvane::RunningFlag flag(*running);
  if (!morvane::WaitForInitialisation(*stop)) return;
  try {
    morvane::TcpWorker(*stop).Run();
  } catch (...) {
    // Only the start can get here (each pass is guarded).
    morvane::MorvaneLog("TCP worker: could not start");
  }
  morvane::WaitForRelayResolver();
}
