/*
 * Keeps the server's outgoing TCP connections to the relays and handles the frames the relays send
 * back. Prepare runs a connection round, queues server ID reports, drops connects that stalled and
 * appends one poll entry per link. HandleIo then finishes connects, sends queued output and reads
 * input, which ParseRelayFrames splits into frames. A dropped link stays in links_ with fd -1
 * until the next Prepare erases it, so the poll entries built by Prepare stay in step with links_
 * through HandleIo.
 */
#include "net/relay_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "data_folder.h"
#include "identity.h"
#include "net/protocol.h"
#include "net/relay_messages.h"
#include "net/relay_udp.h"
#include "net/self_ip.h"
#include "net/tcp_pending.h"
#include "settings.h"

namespace morvane {

// Filled by ParseRelayFrames under g_relayTextMutex; once kMaxPendingAnnounceTargets entries wait
// here, further targets are ignored.
std::vector<SockAddr> g_pendingAnnounceTargets;
std::atomic<uint64_t> g_announceTargetCounter{0};

namespace {

// One recv per readiness reads at most this much; any remaining bytes are read on a later poll.
constexpr size_t kRelayReceiveBytes = 4096;
// A relay that reads nothing while our announces pile up is dropped.
constexpr size_t kMaxRelayOutputBytes = 262144;

// memcpy reads the four bytes in host byte order at any alignment, so frame fields can sit at any
// offset of the input buffer.
uint32_t LoadU32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// These errors leave the link open; the operation is tried again at the next readiness.
bool IsTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Each call replaces the stored end with now plus kRelayKeepAliveWindowUs.
void OpenKeepAliveWindow(int64_t now) { g_relayKeepAliveWindowEndUs.store(now + kRelayKeepAliveWindowUs); }

// The cap is checked before the empty and duplicate tests: with kMaxProvidedRelayTexts - 1 entries
// in provided and texts {"a", "b"}, "a" is added to all three lists and the loop stops before "b".
void AddTexts(const std::vector<std::string>& texts, std::vector<RelayText>& provided, std::vector<RelayText>& pending,
              std::vector<RelayText>& added) {
  for (const std::string& text : texts) {
    const RelayText entry = MakeRelayText(text);
    if (provided.size() >= kMaxProvidedRelayTexts) break;
    if (text.empty() || std::find(provided.begin(), provided.end(), entry) != provided.end()) continue;
    provided.push_back(entry);
    pending.push_back(entry);
    added.push_back(entry);
  }
}

}  // namespace

// Lists are changed and copied under g_relayTextMutex; address parsing and both file writes run
// after it is released, from the snapshots.
void AddProvidedRelayTexts(const std::vector<std::string>& v4, const std::vector<std::string>& v6) {
  std::vector<RelayText> added4, added6, snapshot4, snapshot6;
  {
    MutexLock lock(g_relayTextMutex);
    AddTexts(v4, g_relayTexts.provided4, g_relayTexts.pending4, added4);
    AddTexts(v6, g_relayTexts.provided6, g_relayTexts.pending6, added6);
    // Nothing new: the counter is not moved and neither file is written.
    if (added4.empty() && added6.empty()) return;
    snapshot4 = g_relayTexts.provided4;
    snapshot6 = g_relayTexts.provided6;
    g_providedRelayCounter.fetch_add(1);
  }
  for (const RelayText& t : added4) ParseRelayAddress(t.data(), false, false);
  for (const RelayText& t : added6) ParseRelayAddress(t.data(), true, false);
  // The || short-circuits, so when the IPv4 table cannot be saved the IPv6 table is not written in
  // this call.
  if (!SaveRelayTableFile(g_dataPaths.netTable4, snapshot4) || !SaveRelayTableFile(g_dataPaths.netTable6, snapshot6)) {
    MorvaneLog("remote link: could not save the relay tables in %s", g_dataPaths.folder.c_str());
  }
}

// Each frame is a code at offset 0 and a length at offset 4, then the payload. Only whole frames
// are handled: for a frame with length 300, if the buffer holds the header plus 100 payload bytes
// the loop breaks and those bytes wait for the next recv.
bool ParseRelayFrames(RelayTcpLink& link, int64_t now) {
  size_t at = 0;
  while (link.input.size() - at >= kFrameHeaderBytes) {
    const uint32_t code = LoadU32(link.input.data() + at);
    const uint32_t length = LoadU32(link.input.data() + at + 4);
    // Checked before waiting for the payload, so a declared length over the limit ends the link
    // without buffering it.
    if (length > kMaxRelayFrameLength) return false;
    if (link.input.size() - at - kFrameHeaderBytes < length) break;
    const std::span<const uint8_t> payload(link.input.data() + at + kFrameHeaderBytes, length);
    at += kFrameHeaderBytes + length;
    switch (code) {
      case g_iTcp_R2S_ServerIdAck:
        // Report compares acknowledgedCounter with the current confirmed counter, so an
        // acknowledged link gets no more reports until that counter moves.
        if (length != 0) return false;
        link.acknowledgedCounter = link.reportedCounter;
        break;
      case g_iTcp_R2S_Refresh:
        if (length != 0) return false;
        OpenKeepAliveWindow(now);
        g_relayRefreshCounter.fetch_add(1);
        break;
      case g_iTcp_R2S_RelayTable: {
        std::vector<std::string> v4, v6;
        if (!DecodeRelayTable(payload, v4, v6)) return false;
        AddProvidedRelayTexts(v4, v6);
        break;
      }
      case g_iTcp_R2S_Targets: {
        RelayTargets targets;
        if (!DecodeRelayTargets(payload, targets)) return false;
        // The lock is held only inside this case's braces and is released at its closing brace.
        MutexLock lock(g_relayTextMutex);
        for (const auto* list : {&targets.v4, &targets.v6}) {
          for (const SockAddr& a : *list) {
            // The counter below moves even when every target was dropped by the cap.
            if (g_pendingAnnounceTargets.size() < kMaxPendingAnnounceTargets) g_pendingAnnounceTargets.push_back(a);
          }
        }
        g_announceTargetCounter.fetch_add(1);
        break;
      }
      default:
        return false;
    }
  }
  // All consumed frames are removed at once; on a false return nothing is removed, and the caller
  // drops the link.
  link.input.erase(link.input.begin(), link.input.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

// ---- Links ------------------------------------------------------------------------------------

void RelayTcp::Drop(RelayTcpLink& link) {
  // The entry is left in links_ so HandleIo's indices stay aligned; Prepare erases it later.
  if (link.fd != -1) ::close(link.fd);
  link.fd = -1;
  linkDropped_ = true;
}

// Closes each open socket and empties links_, which also discards queued output.
void RelayTcp::CloseAll() {
  for (RelayTcpLink& link : links_) {
    if (link.fd != -1) ::close(link.fd);
  }
  links_.clear();
}

// Links still connecting get the announce too, and send it once connected. A link whose unsent
// output already exceeds kMaxRelayOutputBytes is dropped instead of getting one more copy.
void RelayTcp::SetRecord(std::vector<uint8_t> record) {
  record_ = std::move(record);
  for (RelayTcpLink& link : links_) {
    if (link.fd == -1) continue;
    if (link.output.size() > kMaxRelayOutputBytes) {
      Drop(link);
      continue;
    }
    const std::vector<uint8_t> frame = BuildRelayTcpAnnounce(record_, link.relay);
    link.output.insert(link.output.end(), frame.begin(), frame.end());
  }
}

// A finished IPv6 connect marks IPv6 as supported; Round clears the mark once no connected IPv6
// link remains after a drop.
void RelayTcp::OnConnected(RelayTcpLink& link, int64_t now) {
  link.connected = true;
  if (link.ipv6) g_ipv6Supported.store(1);
  OpenKeepAliveWindow(now);
  g_relayConnectionCounter.fetch_add(1);
}

// The socket is non-blocking: an in-progress connect keeps the link with connected false, HandleIo
// completes it, and Prepare drops it after kRelayConnectTimeoutUs.
void RelayTcp::Connect(const SockAddr& relay, int64_t now) {
  const bool ipv6 = relay.sa.sa_family == AF_INET6;
  const int fd = ::socket(relay.sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (ipv6) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      // Failure is only printed; the socket is used as it is.
      std::printf("setsockopt IPV6_V6ONLY failed, error=%d\n", errno);
    }
  }
  if (!EnableKeepAlive(fd)) {
    ::close(fd);
    return;
  }
  RelayTcpLink link;
  link.fd = fd;
  link.ipv6 = ipv6;
  link.createdUs = now;
  // Set one interval back so Report treats the link as due as soon as it is connected.
  link.lastReportUs = now - kRelayReportEveryUs;
  link.relay = relay;
  link.output = BuildRelayTcpAnnounce(record_, relay);
  if (::connect(fd, &relay.sa, SockAddrLength(relay)) == 0) {
    OnConnected(link, now);
  } else if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
    ::close(fd);
    return;
  }
  links_.push_back(std::move(link));
}

// The tick time advances even when relay traffic is not allowed, so the next timed round is a full
// interval later; for example lastRoundUs_ 6 s and now 12 s gives a tick and lastRoundUs_ 12 s.
void RelayTcp::Round(int64_t now) {
  const bool tick = now - lastRoundUs_ >= kRelayRoundEveryUs;
  if (tick) lastRoundUs_ = now;
  // Reconnect requests are taken and cleared; a blocked round ORs them back with any set in the
  // meantime.
  const bool reconnect4 = std::exchange(g_relayLink.reconnect4, false);
  const bool reconnect6 = std::exchange(g_relayLink.reconnect6, false);
  if (!g_relayTrafficAllowed.load(std::memory_order_acquire)) {
    // Asked again once the host has applied its settings.
    g_relayLink.reconnect4 = g_relayLink.reconnect4 || reconnect4;
    g_relayLink.reconnect6 = g_relayLink.reconnect6 || reconnect6;
    return;
  }
  for (const auto& [due, targets] : {std::pair{tick || reconnect4, &g_relayLink.tcpTargets4},
                                     std::pair{tick || reconnect6, &g_relayLink.tcpTargets6}}) {
    if (!due) continue;
    for (const SockAddr& relay : *targets) {
      // A link still connecting counts as linked, so a relay never gets a second connection while
      // its first is pending.
      const bool linked = std::any_of(links_.begin(), links_.end(), [&](const RelayTcpLink& l) {
        return l.fd != -1 && SameEndpoint(l.relay, relay);
      });
      if (!linked) Connect(relay, now);
    }
  }
  // After a drop, only a connected IPv6 link keeps the IPv6-supported mark.
  if (linkDropped_ && g_ipv6Supported.load() != 0) {
    const bool someIpv6 = std::any_of(links_.begin(), links_.end(),
                                      [](const RelayTcpLink& l) { return l.fd != -1 && l.ipv6 && l.connected; });
    if (!someIpv6) g_ipv6Supported.store(0);
  }
}

// Nothing is reported until the confirmed counter is nonzero, or while the ID holds three
// characters or fewer. Example: counter 5, link acknowledged 4, last report 1.5 s ago with a 2 s
// interval: skipped; at 2 s the frame is queued and reportedCounter becomes 5.
void RelayTcp::Report(int64_t now) {
  const uint64_t counter = g_confirmedServerIdCounter.load();
  if (counter == 0) return;
  B16 id{};
  {
    MutexLock lock(g_identityMutex);
    std::memcpy(id.data(), g_cConfirmedServerID, id.size());
  }
  if (strnlen(reinterpret_cast<const char*>(id.data()), id.size()) <= 3) return;
  const std::vector<uint8_t> frame = BuildRelayServerId(id);
  for (RelayTcpLink& link : links_) {
    if (link.fd == -1 || !link.connected || link.acknowledgedCounter == counter ||
        now - link.lastReportUs < kRelayReportEveryUs) {
      continue;
    }
    link.output.insert(link.output.end(), frame.begin(), frame.end());
    link.reportedCounter = counter;
    link.lastReportUs = now;
  }
}

void RelayTcp::Prepare(std::vector<pollfd>& polls, int64_t now) {
  // Erased first so Round sees only live links when deciding whether a relay still needs a
  // connection.
  std::erase_if(links_, [](const RelayTcpLink& l) { return l.fd == -1; });
  Round(now);
  Report(now);
  for (RelayTcpLink& link : links_) {
    if (!link.connected && now - link.createdUs > kRelayConnectTimeoutUs) Drop(link);
  }
  std::erase_if(links_, [](const RelayTcpLink& l) { return l.fd == -1; });
  for (const RelayTcpLink& link : links_) {
    short events = 0;
    // A connecting socket is polled for writability only, which signals the end of the connect; a
    // connected one is polled for reading, and for writing only when output is queued.
    if (!link.connected || !link.output.empty()) events |= POLLOUT;
    if (link.connected) events |= POLLIN;
    polls.push_back({link.fd, events, 0});
  }
}

// Entries are matched by position with polls[first + i]; the fd comparison skips an entry that no
// longer belongs to the same link.
void RelayTcp::HandleIo(const std::vector<pollfd>& polls, size_t first, const std::atomic<bool>& stop, int64_t now) {
  for (size_t i = 0; i < links_.size() && first + i < polls.size(); ++i) {
    if (stop.load(std::memory_order_acquire)) break;
    RelayTcpLink& link = links_[i];
    const short revents = polls[first + i].revents;
    if (link.fd == -1 || polls[first + i].fd != link.fd || revents == 0) continue;
    if (!link.connected) {
      if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // A nonzero SO_ERROR means the connect failed; that pass does no other I/O on the link.
      if (::getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        Drop(link);
        continue;
      }
      OnConnected(link, now);
      continue;
    }
    if ((revents & POLLOUT) != 0 && !link.output.empty()) {
      // At most kRelaySendPieceBytes per pass; only the bytes accepted by send are erased from the
      // queue.
      const size_t piece = std::min(link.output.size(), kRelaySendPieceBytes);
      const ssize_t n = ::send(link.fd, link.output.data(), piece, MSG_NOSIGNAL);
      if (n > 0) {
        link.output.erase(link.output.begin(), link.output.begin() + n);
      } else if (n == 0 || !IsTransient(errno)) {
        Drop(link);
        continue;
      }
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      uint8_t chunk[kRelayReceiveBytes];
      // A zero return means the relay closed the connection, so the link is dropped.
      const ssize_t n = ::recv(link.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        link.input.insert(link.input.end(), chunk, chunk + n);
        if (!ParseRelayFrames(link, now)) Drop(link);
      } else if (n == 0 || !IsTransient(errno)) {
        Drop(link);
      }
    }
  }
}

}  // namespace morvane
