// DESIGN: UDP worker body (NetUdpSendRecvRun).
//
// Runs on the caller's UDP thread between InitMorvane and UninitMorvane.
// Owns: the output queue of every UDP socket, the announce frame, the
// announce targets (headsets that probed, addresses the relays named), the
// reliable delivery state of every UDP session and its I/O, the P2P peers,
// the UDP side of the remote link (relay registration, keep-alives, port
// probes, the live server identity) and its last-seen change counters.
// Reads: the UDP sockets (copied under g_socketMutex each pass), the UDP
// session list (copied under g_sessionMutex), the published resource list,
// the requests' chunk queues, what the TCP worker and the name resolver
// hand over under g_relayTextMutex (relay addresses, announce targets).
// Locks: g_socketMutex for the address-change check, the socket rebuilds
// and the socket copy; g_sessionMutex to copy the session list, bind a hello
// and reset a session (never both at once here); the settings, identity and
// relay-text mutexes alone.
//
// One pass: follow address changes, the relay counters and settings; the
// relay registration pass; prune the announce targets; push resource lists,
// banned notices and video chunks to the sessions and run their send passes;
// one poll over the sockets (write-watched while an announce, a queued
// datagram, a keep-alive, a P2P reply or a port probe is due); then the I/O
// pass: port probes, session keep-alives, P2P handshake replies, announces,
// relay keep-alives, queue flushes, up to 1024 received datagrams per socket,
// recycling of acknowledged segments, and a pause until 4 ms after the pass
// began, which paces the sending (at most 100 datagrams' worth of cost per
// socket per 4 ms); last, the relay silence check.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "identity.h"
#include "morvane/morvane.h"
#include "net/address_source.h"
#include "net/announce.h"
#include "net/bound_sockets.h"
#include "net/limits.h"
#include "net/local_peer.h"
#include "net/p2p_peers.h"
#include "net/relay_lists.h"
#include "net/relay_messages.h"
#include "net/relay_tcp.h"
#include "net/relay_udp.h"
#include "net/self_ip.h"
#include "net/session_io.h"
#include "net/udp_dispatch_fuzzing.h"
#include "net/udp_messages.h"
#include "net/udp_socket_state.h"
#include "net/worker_wake.h"
#include "settings.h"
#include "worker_wait.h"

namespace morvane {
namespace {

constexpr int64_t kAnnounceEveryUs = 2'000'000;
constexpr int64_t kKeepAliveAfterUs = 2'000'000;
constexpr int64_t kTargetMemoryUs = 60'000'000;
constexpr size_t kTargetMaxUnanswered = 10;
constexpr int kMaxReceivesPerSocket = 1024;
constexpr int kFlushBudget = 100;
constexpr int64_t kPassPauseUs = 4000;
constexpr int kPollTimeoutMs = 100;
constexpr int kMaxConsecutiveSendErrors = 10;
// How recent a remote headset's accepted P2P handshake must be for its hello.
constexpr int64_t kRemoteHelloAfterHandshakeUs = 60'000'000;

std::atomic<uint64_t> g_sessionCounter{0};

uint64_t NextSessionNumber() {
  uint64_t n = g_sessionCounter.fetch_add(1) + 1;
  if (n == 0) n = g_sessionCounter.fetch_add(1) + 1;  // 0 means "no session"
  return n;
}

struct AnnounceTarget {
  SockAddr addr{};
  std::deque<int64_t> sent;
  std::deque<int64_t> received;
};

bool IsFatalSendError(int e) {
  return e == EINVAL || e == ENOTSOCK || e == EMSGSIZE || e == EAFNOSUPPORT || e == EADDRNOTAVAIL || e == ENETDOWN;
}

void ResetLocked(ClientSession& s) {
  MutexLock lock(g_sessionMutex);
  ResetSession(s);
}

class UdpWorker {
 public:
  explicit UdpWorker(const std::atomic<bool>& stop) : stop_(stop) {}

  // One datagram through the dispatch, as received on local socket `fd`
  // (see udp_dispatch_fuzzing.h).
  void DispatchForFuzzing(int fd, std::span<const uint8_t> datagram, const SockAddr& from) {
    if (sockets_.empty()) {
      UdpSocketState socket;
      socket.fd = fd;
      socket.family = from.sa.sa_family;
      sockets_.push_back(std::move(socket));
    }
    Dispatch(sockets_.front(), datagram, from);
  }

  void Run() {
    seenGeneration_ = g_networkGeneration.load();
    seenSettings_ = g_settingsVersion.load();
    seenRelayConnections_ = g_relayConnectionCounter.load();
    seenRelayRefresh_ = g_relayRefreshCounter.load();
    seenResolvedRelays_ = g_resolvedRelayCounterUdp.load();
    seenProvidedRelays_ = g_providedRelayCounter.load();
    seenAnnounceTargets_ = g_announceTargetCounter.load();
    SyncSockets();
    BuildAnnounce();
    uint64_t failures = 0;
    while (!stop_.load(std::memory_order_acquire)) {
      GuardedPass("UDP", failures, [this] {
        RunPassFault(WorkerPass::kUdp);
        Pass();
      });
    }
  }

 private:
  // ---- Sockets and announce ------------------------------------------------------------

  // Follows address changes, then mirrors the UDP socket lists, keeping the
  // queues of sockets that stay.
  void SyncSockets() {
    bool rebuilt = false;
    {
      MutexLock lock(g_socketMutex);
      const uint64_t generation = CheckSelfIPChange();
      if (generation != seenGeneration_) {
        seenGeneration_ = generation;
        const std::string hostName = GetAddressSource().HostName();
        const int port = g_netParams.udpPort.load();
        RebuildBoundSockets(hostName, SocketKind::kUdp, AF_INET, port, g_sockets.udp4);
        RebuildBoundSockets(hostName, SocketKind::kUdp, AF_INET6, port, g_sockets.udp6);
        rebuilt = true;
      }
      MirrorSocketsLocked();
    }
    if (rebuilt) {
      relay_.FullReset(sockets_, NowMicros());
      BuildAnnounce();
    }
  }

  void MirrorSocketsLocked() MORVANE_REQUIRES(g_socketMutex) {
    listeners_ = CopyListenerAddresses();
    std::vector<UdpSocketState> next;
    for (int family : {AF_INET, AF_INET6}) {
      int index = 0;
      for (const BoundSocket& bound : family == AF_INET ? g_sockets.udp4 : g_sockets.udp6) {
        auto old = std::find_if(sockets_.begin(), sockets_.end(),
                                [&](const UdpSocketState& s) { return s.fd == bound.fd && s.family == family; });
        UdpSocketState s;
        if (old != sockets_.end()) s = std::move(*old);
        s.fd = bound.fd;
        s.family = family;
        s.index = index++;
        next.push_back(std::move(s));
      }
    }
    sockets_.swap(next);
  }

  // Follows what the relay TCP links, the name resolver and the relays'
  // tables changed since the last pass.
  void FollowRelayCounters(int64_t now) {
    if (const uint64_t v = g_relayConnectionCounter.load(); v != seenRelayConnections_) {
      seenRelayConnections_ = v;
      relay_.SoftReset(sockets_, now);
    }
    if (const uint64_t v = g_relayRefreshCounter.load(); v != seenRelayRefresh_) {
      seenRelayRefresh_ = v;
      relay_.Refresh(now);
    }
    if (const uint64_t v = g_resolvedRelayCounterUdp.load(); v != seenResolvedRelays_) {
      seenResolvedRelays_ = v;
      ParseRelayTexts(RelayTextSource::kResolved, true);
    }
    if (const uint64_t v = g_providedRelayCounter.load(); v != seenProvidedRelays_) {
      seenProvidedRelays_ = v;
      ParseRelayTexts(RelayTextSource::kPending, true);
    }
    if (const uint64_t v = g_announceTargetCounter.load(); v != seenAnnounceTargets_) {
      seenAnnounceTargets_ = v;
      std::vector<SockAddr> targets;
      {
        MutexLock lock(g_relayTextMutex);
        targets.swap(g_pendingAnnounceTargets);
      }
      for (const SockAddr& t : targets) RegisterTarget(t);
    }
  }

  // The relays of some families stayed silent: their sockets are closed
  // and opened again (a new chance at a NAT mapping) and registration
  // starts over on them.
  void CheckRelaySilence() {
    const int64_t now = NowMicros();
    const std::vector<int> silent = relay_.SilentFamilies(g_ipv6Supported.load() != 0, now);
    if (silent.empty()) return;
    {
      MutexLock lock(g_socketMutex);
      const std::string hostName = GetAddressSource().HostName();
      const int port = g_netParams.udpPort.load();
      for (int family : silent) {
        MorvaneLog("remote link: no answer from the relays over %s; opening the UDP sockets again",
                   family == AF_INET ? "IPv4" : "IPv6");
        ReopenBoundSockets(hostName, SocketKind::kUdp, family, port,
                           family == AF_INET ? g_sockets.udp4 : g_sockets.udp6);
        std::erase_if(sockets_, [&](const UdpSocketState& s) { return s.family == family; });
      }
      MirrorSocketsLocked();
    }
    for (int family : silent) relay_.AfterSilenceRebuild(family, sockets_, now);
    g_relayKeepAliveWindowEndUs.store(now + kRelayKeepAliveWindowUs);
    BuildAnnounce();
  }

  void BuildAnnounce() {
    std::vector<uint8_t> record = BuildAnnounceRecord(AnnounceForm::kLan, listeners_, NowMicros());
    ScrambleAnnounce(record, kAnnounceKey);
    announce_ = BuildFrame(g_iUdp_S2C_Announce, record);
  }

  // ---- Announce targets ------------------------------------------------------------------

  std::vector<AnnounceTarget>& TargetsOf(int family) { return family == AF_INET6 ? targets6_ : targets4_; }

  AnnounceTarget* FindTarget(const SockAddr& from) {
    auto& list = TargetsOf(from.sa.sa_family);
    auto it =
        std::find_if(list.begin(), list.end(), [&](const AnnounceTarget& t) { return SameEndpoint(t.addr, from); });
    return it == list.end() ? nullptr : &*it;
  }

  void RegisterTarget(const SockAddr& from) {
    if (AnnounceTarget* t = FindTarget(from); t != nullptr) {
      t->sent.clear();
      t->received.clear();
      return;
    }
    auto& list = TargetsOf(from.sa.sa_family);
    if (list.size() >= kMaxAnnounceTargets) return;
    list.push_back(AnnounceTarget{from, {}, {}});
  }

  void PruneTargets(int64_t now) {
    for (auto* list : {&targets4_, &targets6_}) {
      for (AnnounceTarget& t : *list) {
        while (!t.sent.empty() && now - t.sent.front() > kTargetMemoryUs) t.sent.pop_front();
        while (!t.received.empty() && now - t.received.front() > kTargetMemoryUs) t.received.pop_front();
      }
      std::erase_if(*list,
                    [](const AnnounceTarget& t) { return t.received.empty() && t.sent.size() > kTargetMaxUnanswered; });
    }
  }

  // ---- Sessions ------------------------------------------------------------------------------

  ClientSession* BoundTo(const SockAddr& from) {
    for (const SessionPtr& s : sessions_) {
      if (s->udpActive.load() != 0 && SameEndpoint(s->peer, from)) return s.get();
    }
    return nullptr;
  }

  ClientSession* ByNumber(uint64_t number) {
    for (const SessionPtr& s : sessions_) {
      if (s->udpActive.load() != 0 && s->sessionNumber == number) return s.get();
    }
    return nullptr;
  }

  UdpSocketState* SocketOf(int fd) {
    auto it = std::find_if(sockets_.begin(), sockets_.end(), [&](const UdpSocketState& s) { return s.fd == fd; });
    return it == sockets_.end() ? nullptr : &*it;
  }

  static UdpSessionIdentity IdentityOf(const ClientSession& s) {
    return {.sessionKey = s.sessionKey, .initTag = s.initTag, .sessionNumber = s.sessionNumber, .peer = s.peer};
  }

  // The session's send pass on its socket's queue; resets it when its
  // socket is gone or a segment went unacknowledged for 20 s.
  void SendPassOf(ClientSession& s, int64_t now) {
    UdpSocketState* socket = SocketOf(s.udpSocket.load());
    if (socket == nullptr || UdpSendPass(s.rudp, IdentityOf(s), socket->queue, now) == SendPassResult::kReset) {
      ResetLocked(s);
    }
  }

  // Ends a session with the closed notice to its address.
  void AbortWithNotice(ClientSession& s, UdpSocketState& socket) {
    QueuedDatagram d;
    d.to = s.peer;
    d.bytes = BuildSessionClosed(s.sessionKey, s.initTag);
    socket.queue.push_back(std::move(d));
    ResetLocked(s);
  }

  void RefreshSessions() {
    sessions_ = CopyUdpSessions();
    std::erase_if(sessions_, [](const SessionPtr& s) { return s->udpActive.load() == 0; });
  }

  // ---- One pass ---------------------------------------------------------------------------------

  void Pass() {
    passStartUs_ = NowMicros();
    SyncSockets();
    FollowRelayCounters(passStartUs_);
    if (const uint64_t v = g_settingsVersion.load(); v != seenSettings_) {
      seenSettings_ = v;
      BuildAnnounce();
    }
    relay_.RegistrationPass(sockets_, NowMicros());
    RefreshSessions();
    int64_t now = NowMicros();
    PruneTargets(now);
    PushResourceLists(sessions_);
    ServeSessions(sessions_, stop_);
    ++rotation_;
    ForEachSessionInTurn([&](ClientSession& s) {
      if (s.udpActive.load() != 0) SendPassOf(s, now);
    });

    polls_.clear();
    polls_.push_back({WorkerWakeFd(Worker::kUdp), POLLIN, 0});
    const int64_t peerDueIn = p2p_.NextDueIn(now);
    for (UdpSocketState& socket : sockets_) {
      short events = POLLIN;
      if (!socket.queue.empty() || now - socket.lastAnnounceUs > kAnnounceEveryUs || KeepAliveDue(socket.fd, now) ||
          (peerDueIn == 0 && PeerOnSocket(socket.fd)) || relay_.ProbesPendingOn(socket.fd)) {
        events |= POLLOUT;
      }
      polls_.push_back({socket.fd, events, 0});
    }
    if (sockets_.empty()) {
      GetClock().SleepMicros(kPassPauseUs);
      return;
    }
    // Shortened to the next due P2P reply, but never to zero: a due reply
    // whose socket cannot take it must not spin the loop.
    int timeoutMs = kPollTimeoutMs;
    if (peerDueIn >= 0) timeoutMs = static_cast<int>(std::clamp<int64_t>(peerDueIn / 1000, 1, kPollTimeoutMs));
    const int ready = ::poll(polls_.data(), polls_.size(), timeoutMs);
    if (ready < 0) return;
    if (ready > 0) {
      // The video reader queued a chunk: the next pass refills the sessions.
      if ((polls_[0].revents & POLLIN) != 0) DrainWorkerWake(Worker::kUdp);
      bool any = false;
      for (size_t i = 0; i < sockets_.size(); ++i) {
        sockets_[i].readable = (polls_[i + 1].revents & (POLLIN | POLLERR)) != 0;
        sockets_[i].writable = (polls_[i + 1].revents & POLLOUT) != 0;
        any = any || sockets_[i].readable || sockets_[i].writable;
      }
      if (any) IoPass();
    }
    if (!stop_.load(std::memory_order_acquire)) CheckRelaySilence();
  }

  bool PeerOnSocket(int fd) const {
    return std::any_of(p2p_.peers().begin(), p2p_.peers().end(), [&](const P2PPeer& p) { return p.socket == fd; });
  }

  bool KeepAliveDue(int fd, int64_t now) const {
    return std::any_of(sessions_.begin(), sessions_.end(), [&](const SessionPtr& s) {
      return s->udpActive.load() != 0 && s->udpSocket.load() == fd && now - s->lastSendUs > kKeepAliveAfterUs;
    });
  }

  void IoPass() {
    RefreshSessions();
    relay_.PortProbes(sockets_, AF_INET);
    relay_.PortProbes(sockets_, AF_INET6);
    int64_t now = NowMicros();
    SendKeepAlives(now);
    SendP2PReplies(now);
    bool remoteEnabled;
    {
      MutexLock lock(g_settingsMutex);
      remoteEnabled = g_settings.remoteLinkEnabled != 0;
    }
    for (int family : {AF_INET, AF_INET6}) {
      for (UdpSocketState& socket : sockets_) {
        if (socket.family != family || stop_.load(std::memory_order_acquire)) continue;
        if (socket.writable) {
          now = NowMicros();
          Announce(socket, now);
          relay_.KeepAlive(socket, remoteEnabled, now);
          Flush(socket);
        }
        if (socket.readable) Receive(socket);
      }
    }
    for (const SessionPtr& s : sessions_) UdpRecycleAcked(s->rudp);
    // Paces the sending: a pass that did I/O starts 4 ms after the one
    // before it (the pause counts the pass's own work, so the rate is the
    // budget per 4 ms rather than per 4 ms plus the work).
    GetClock().SleepMicros(passStartUs_ + kPassPauseUs - NowMicros());
  }

  void SendKeepAlives(int64_t now) {
    static const std::vector<uint8_t> keepAlive = BuildEmptyFrame(g_iUdp_S2C_KeepAlive);
    for (const SessionPtr& s : sessions_) {
      if (s->udpActive.load() == 0 || now - s->lastSendUs <= kKeepAliveAfterUs) continue;
      const UdpSocketState* socket = SocketOf(s->udpSocket.load());
      if (socket == nullptr || !socket->writable) continue;
      ::sendto(socket->fd, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL, &s->peer.sa, SockAddrLength(s->peer));
      s->lastSendUs = now;
      s->lastActivityUs.store(now);
    }
  }

  // Handshake replies due now, sent straight from each peer's socket; then
  // peers older than 6 s go.
  void SendP2PReplies(int64_t now) {
    if (p2p_.peers().empty()) return;
    P2PContext context;
    {
      MutexLock lock(g_settingsMutex);
      context.remoteEnabled = g_settings.remoteLinkEnabled != 0;
      context.password = g_settings.password;
      context.serverName = g_settings.selfName;
    }
    std::memcpy(context.serverId.data(), g_cUdpServerID, context.serverId.size());
    for (const P2PReply& r : p2p_.DueReplies(context, now)) {
      const UdpSocketState* socket = SocketOf(r.socket);
      if (socket == nullptr || !socket->writable) continue;
      if (SendWithRetries(r.socket, r.bytes, r.to)) p2p_.Sent(r.to, now);
    }
    p2p_.Expire(now);
  }

  // A direct send that retries a little: EINTR up to three times, a full
  // buffer twice after a millisecond. True when the whole datagram went.
  static bool SendWithRetries(int fd, const std::vector<uint8_t>& bytes, const SockAddr& to) {
    int interrupted = 0, full = 0;
    while (true) {
      const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, &to.sa, SockAddrLength(to));
      if (n >= 0) return static_cast<size_t>(n) == bytes.size();
      if (errno == EINTR && ++interrupted <= 3) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && ++full <= 2) {
        GetClock().SleepMicros(1000);
        continue;
      }
      return false;
    }
  }

  void Announce(UdpSocketState& socket, int64_t now) {
    if (now - socket.lastAnnounceUs <= kAnnounceEveryUs) return;
    auto send = [&](const SockAddr& to) {
      return ::sendto(socket.fd, announce_.data(), announce_.size(), MSG_NOSIGNAL, &to.sa, SockAddrLength(to)) >= 0;
    };
    if (socket.family == AF_INET) {
      send(MakeSockAddr4(in_addr{htonl(INADDR_BROADCAST)}, g_netParams.clientPort.load()));
    }
    for (AnnounceTarget& t : TargetsOf(socket.family)) {
      if (send(t.addr)) t.sent.push_back(now);
    }
    socket.lastAnnounceUs = now;
  }

  // Sends queued datagrams within a cost budget: a datagram of a session
  // costs 1 / rate factor, one of no session 1. Sessions of this socket top
  // up once when the queue runs low.
  void Flush(UdpSocketState& socket) {
    double cost = 0;
    size_t i = 0;
    bool toppedUp = false;
    while (cost < kFlushBudget && !stop_.load(std::memory_order_acquire)) {
      if (!toppedUp && socket.queue.size() - i < static_cast<size_t>(kFlushBudget)) {
        toppedUp = true;
        TopUp(socket);
      }
      if (i >= socket.queue.size()) break;
      QueuedDatagram& d = socket.queue[i];
      ClientSession* s = nullptr;
      if (d.sessionNumber != 0) {
        s = ByNumber(d.sessionNumber);
        if (s == nullptr) {
          ++i;
          continue;
        }
        if (s->udpSocket.load() != socket.fd || !SameEndpoint(s->peer, d.to)) {
          HandBack(*s, d);
          ++i;
          continue;
        }
      } else {
        s = BoundTo(d.to);
      }
      const ssize_t sent =
          ::sendto(socket.fd, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL, &d.to.sa, SockAddrLength(d.to));
      if (sent < 0) {
        const int e = errno;
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) break;
        if (s == nullptr) {
          cost += 1;
          ++i;
          continue;
        }
        if (IsFatalSendError(e) || ++s->rudp.errorCount >= kMaxConsecutiveSendErrors) {
          ++i;
          ResetLocked(*s);
          continue;
        }
        break;
      }
      const int64_t now = NowMicros();
      if (s == nullptr) {
        cost += 1;
      } else {
        s->rudp.errorCount = 0;
        s->lastSendUs = now;
        s->lastActivityUs.store(now);
        if (d.segmentSequence >= 0) MarkTransmitted(*s, d.segmentSequence, now);
        cost += 1.0 / std::clamp(s->rudp.rate.factor, 0.1f, 1.0f);
      }
      ++i;
    }
    socket.queue.erase(socket.queue.begin(), socket.queue.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void TopUp(UdpSocketState& socket) {
    const int64_t now = NowMicros();
    ForEachSessionInTurn([&](ClientSession& s) {
      if (s.udpActive.load() == 0 || s.udpSocket.load() != socket.fd) return;
      if (s.rudp.sendList.size() <= kMaxUdpSendListForPush && s.rudp.notSent < 2 * kFlushBudget) {
        Refill(stop_, s);
      }
      SendPassOf(s, now);
    });
  }

  // The sessions share each socket's queue, and the first to queue can fill
  // it: every pass starts one session further along, so each gets its turn
  // at the front and none waits behind the others for good.
  template <typename F>
  void ForEachSessionInTurn(F&& visit) {
    const size_t n = sessions_.size();
    for (size_t k = 0; k < n; ++k) visit(*sessions_[(rotation_ + k) % n]);
  }

  // A queued segment whose session moved: back to be sent again.
  static void HandBack(ClientSession& s, const QueuedDatagram& d) {
    if (d.segmentSequence < 0) return;
    UdpSegment* seg = FindSegment(s.rudp, d.segmentSequence);
    if (seg == nullptr || seg->state != UdpSendState_WaitSend) return;
    seg->lastSendUs = 0;
    if (seg->firstSendUs == 0) {
      seg->state = UdpSendState_NotSend;
      ++s.rudp.notSent;
    } else {
      seg->state = UdpSendState_SendNoAck;
    }
  }

  static void MarkTransmitted(ClientSession& s, int64_t sequence, int64_t now) {
    UdpSegment* seg = FindSegment(s.rudp, sequence);
    if (seg == nullptr || seg->state != UdpSendState_WaitSend) return;
    seg->lastSendUs = now;
    if (seg->firstSendUs == 0) seg->firstSendUs = now;
    seg->state = UdpSendState_SendNoAck;
    if (seg->lossMark == 0 && now >= s.rudp.rate.holdOffEndUs) {
      seg->lossMark = 1;
      ++s.rudp.rate.sent;
    }
  }

  // ---- Receiving ---------------------------------------------------------------------------------

  void Receive(UdpSocketState& socket) {
    for (int n = 0; n < kMaxReceivesPerSocket && !stop_.load(std::memory_order_acquire); ++n) {
      SockAddr from{};
      socklen_t fromLength = sizeof from;
      const ssize_t got = ::recvfrom(socket.fd, buffer_, sizeof buffer_, MSG_TRUNC, &from.sa, &fromLength);
      if (got < 0) {
        if (errno == ECONNRESET) continue;
        break;
      }
      relay_.NoteReceive(socket.family);
      // A datagram larger than any legal one arrived cut short: dropped.
      if (got == 0 || static_cast<size_t>(got) > sizeof buffer_) continue;
      if (from.sa.sa_family != AF_INET && from.sa.sa_family != AF_INET6) continue;
      Dispatch(socket, std::span<const uint8_t>(buffer_, static_cast<size_t>(got)), from);
    }
  }

  void Dispatch(UdpSocketState& socket, std::span<const uint8_t> datagram, const SockAddr& from) {
    // Relay messages arrive wrapped; a relay code that is not is ignored.
    if (UnwrapRelayDatagram(datagram, kRelayReceiveKey, unwrapped_)) {
      const FrameHeader h = ParseFrameHeader(unwrapped_, true);
      relay_.OnRelayDatagram(socket, from, h.code, std::span<const uint8_t>(unwrapped_).subspan(kFrameHeaderBytes),
                             p2p_, NowMicros());
      return;
    }
    const FrameHeader h = ParseFrameHeader(datagram, true);
    if (!h.valid || IsRelayCode(h.code)) return;
    const std::span<const uint8_t> payload = datagram.subspan(kFrameHeaderBytes);
    switch (h.code) {
      case g_iUdp_C2S_Probe: {
        RegisterTarget(from);
        socket.QueueSessionless(from, BuildEmptyFrame(g_iUdp_S2C_ProbeReply));
        return;
      }
      case g_iUdp_C2S_P2PHandShake: {
        P2PHandshake handshake;
        switch (DecodeP2PHandshake(payload, handshake)) {
          case HandshakeStatus::kTooShort:
            std::puts("g_iUdp_C2S_P2PHandShake payload too short ");
            return;
          case HandshakeStatus::kMalformed:
            std::puts("g_iUdp_C2S_P2PHandShake CheckArcStr Error ");
            return;
          case HandshakeStatus::kOk:
            break;
        }
        std::string password;
        {
          MutexLock lock(g_settingsMutex);
          password = g_settings.password;
        }
        p2p_.OnHandshake(handshake, from, socket.fd, password, NowMicros());
        return;
      }
      case g_iUdp_C2S_Close:
        if (payload.empty()) {
          if (ClientSession* s = BoundTo(from); s != nullptr) ResetLocked(*s);
        }
        return;
      case g_iUdp_C2S_AckProbe:
        RegisterTarget(from);
        [[fallthrough]];
      default:
        ClientData(socket, h.code, payload, from);
        if (AnnounceTarget* t = FindTarget(from); t != nullptr) t->received.push_back(NowMicros());
        return;
    }
  }

  void ClientData(UdpSocketState& socket, uint32_t code, std::span<const uint8_t> payload, const SockAddr& from) {
    const int64_t now = NowMicros();
    if (code == g_iUdp_C2S_Ack || code == g_iUdp_C2S_AckProbe) {
      if (!DecodeClientAck(payload, acks_)) return;
      ClientSession* s = BoundTo(from);
      if (s == nullptr) return;
      s->udpSocket.store(socket.fd);
      s->lastActivityUs.store(now);
      UdpOnAck(s->rudp, acks_, now);
      return;
    }
    if (code != g_iUdp_C2S_Data) return;
    struct ClientData data;
    if (!DecodeClientData(payload, data) || data.bytes.size() < 4) return;
    uint32_t lead = 0;
    std::memcpy(&lead, data.bytes.data(), 4);
    ClientSession* s = BoundTo(from);
    if (lead == kTagClientHello) {
      ClientHello hello;
      const bool shaped = data.segmentLength >= 1 && static_cast<size_t>(data.segmentLength) <= kUdpHelloMaxBytes &&
                          data.sequence >= 0 && data.bytes.size() == static_cast<size_t>(data.segmentLength) &&
                          ParseUdpHello(data.bytes, hello);
      if (shaped) {
        BindHello(socket, std::move(hello), data.sequence, from);
      } else if (s != nullptr && s->sessionKey != 0 && s->initTag > 0) {
        const std::vector<uint8_t> closed = BuildSessionClosed(s->sessionKey, s->initTag);
        ::sendto(socket.fd, closed.data(), closed.size(), MSG_NOSIGNAL, &from.sa, SockAddrLength(from));
      }
      return;
    }
    if (lead != kTagClientStream || s == nullptr) return;
    s->udpSocket.store(socket.fd);
    s->lastActivityUs.store(now);
    if (UdpOnDataSegment(s->rudp, data.sequence, data.segmentLength, data.bytes, s->received, now) ==
        DataVerdict::kAbort) {
      AbortWithNotice(*s, socket);
      return;
    }
    if (!s->received.empty() && !ParseClientStream(*s)) AbortWithNotice(*s, socket);
  }

  // ---- Hello binding --------------------------------------------------------------------------

  static bool Bind(ClientSession& s, int fd, const SockAddr& from, int64_t now) MORVANE_REQUIRES(g_sessionMutex) {
    if (from.sa.sa_family != AF_INET && from.sa.sa_family != AF_INET6) return false;
    s.udpActive.store(1);
    s.tagged = 1;
    s.udpSocket.store(fd);
    s.lastActivityUs.store(now);
    s.peer = from;
    s.ipv6 = from.sa.sa_family == AF_INET6 ? 1 : 0;
    s.address = AddressText(from);
    return true;
  }

  void BindHello(UdpSocketState& socket, ClientHello hello, int64_t sequence, const SockAddr& from) {
    const int64_t now = NowMicros();
    // A headset away from home binds only while remote access is on and
    // after its address completed a P2P handshake with the right password.
    if (!IsLocalPeer(from)) {
      bool remote;
      {
        MutexLock lock(g_settingsMutex);
        remote = g_settings.remoteLinkEnabled != 0;
      }
      if (!remote || !p2p_.Accepted(from, now - kRemoteHelloAfterHandshakeUs)) return;
    }
    {
      MutexLock lock(g_sessionMutex);
      std::vector<SessionPtr>& list = g_sessions.udp;
      for (const SessionPtr& s : list) {
        if (s->guid != hello.guid || !s->IsConnected()) continue;
        if (s->sessionKey == hello.sessionKey && hello.initTag < s->initTag) {
          std::printf("UdpClientData Error A iInitTagT=%lld iInitTag=%lld\n", static_cast<long long>(hello.initTag),
                      static_cast<long long>(s->initTag));
          return;
        }
        if (s->sessionKey == hello.sessionKey && hello.initTag == s->initTag) {
          if (s->udpActive.load() != 0) {
            Bind(*s, socket.fd, from, now);
            s->rudp.ackList.push_back(sequence);
          }
          std::printf("UdpClientData Error B iInitTagT=%lld iInitTag=%lld\n", static_cast<long long>(hello.initTag),
                      static_cast<long long>(s->initTag));
          return;
        }
        ResetSession(*s);
      }
      RetireResetSessions(list);
      const size_t fromHost = static_cast<size_t>(std::count_if(
          list.begin(), list.end(), [&](const SessionPtr& s) { return s->IsConnected() && SameHost(s->peer, from); }));
      if (list.size() >= kMaxUdpSessions || fromHost >= kMaxUdpSessionsPerAddress) return;

      auto s = std::make_shared<ClientSession>();
      s->initTag = hello.initTag;
      s->sessionKey = hello.sessionKey;
      s->sessionNumber = NextSessionNumber();
      s->lastBannedNoticeUs = now;
      if (!Bind(*s, socket.fd, from, now)) {
        std::puts("UpdateUdpClientAddrFromHandshake Error SS ");
        return;
      }
      s->rudp.ackList.push_back(sequence);
      s->rudp.nextExpected = sequence + 1;
      s->resourceListGeneration.fetch_add(1);
      s->banned.store(g_sessions.bannedGuids.count(hello.guid) != 0 ? 1 : 0);
      s->guid = std::move(hello.guid);
      s->name = std::move(hello.name);
      list.push_back(s);
    }
    RefreshSessions();
  }

  const std::atomic<bool>& stop_;
  int64_t passStartUs_ = 0;
  uint64_t seenGeneration_ = 0;
  uint64_t seenSettings_ = 0;
  uint64_t seenRelayConnections_ = 0;
  uint64_t seenRelayRefresh_ = 0;
  uint64_t seenResolvedRelays_ = 0;
  uint64_t seenProvidedRelays_ = 0;
  uint64_t seenAnnounceTargets_ = 0;
  RelayUdp relay_;
  std::vector<uint8_t> unwrapped_;
  std::vector<UdpSocketState> sockets_;
  ListenerAddresses listeners_;
  std::vector<uint8_t> announce_;
  std::vector<AnnounceTarget> targets4_, targets6_;
  P2PPeers p2p_;
  std::vector<SessionPtr> sessions_;
  size_t rotation_ = 0;  // where the next pass starts in sessions_
  std::vector<pollfd> polls_;
  std::vector<int64_t> acks_;
  // One byte more than the largest legal datagram, so MSG_TRUNC tells a
  // datagram that did not fit.
  uint8_t buffer_[kMaxUdpDatagramBytes + 1];
};

}  // namespace
}  // namespace morvane

void morvane::DispatchUdpDatagramsForFuzzing(int fd, std::span<const FuzzDatagram> datagrams) {
  const std::atomic<bool> stop{false};
  auto worker = std::make_unique<UdpWorker>(stop);
  for (const FuzzDatagram& d : datagrams) worker->DispatchForFuzzing(fd, d.bytes, d.from);
}

void NetUdpSendRecvRun(std::atomic<bool>* stop, std::atomic<bool>* running) {
  if (stop == nullptr || running == nullptr) return;
  morvane::RunningFlag flag(*running);
  if (!morvane::WaitForInitialisation(*stop)) return;
  try {
    auto worker = std::make_unique<morvane::UdpWorker>(*stop);
    worker->Run();
  } catch (...) {
    // Only the start can get here (each pass is guarded): no memory for the
    // worker. The running flag falls and the host sees the thread end.
    morvane::MorvaneLog("UDP worker: could not start");
  }
}
