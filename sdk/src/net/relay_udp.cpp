/*
 * Registers the server with the UDP relays of each address family and handles their answers.
 * RegistrationPass sends register frames, limited by a per-entry one-second spacing and an attempt
 * cap; KeepAlive and PortProbes send keep-alives and port probes directly. OnRelayDatagram sets
 * each entry's state (1 after an accepted or confirmed ID, 2 after a refusal or a mismatch, 0
 * after a reset), binds the entry to the socket the answer arrived on and may adopt a
 * relay-assigned server ID. Per-family health records when probing started and whether traffic
 * came back; SilentFamilies reports a family whose relays all stayed unanswered.
 */
#include "net/relay_udp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "clock.h"
#include "data_folder.h"
#include "identity.h"
#include "net/protocol.h"
#include "net/relay_messages.h"
#include "settings.h"

namespace morvane {

// Moved by the TCP side: a connection counter on each finished connect and a refresh counter on
// each refresh frame.
std::atomic<uint64_t> g_relayConnectionCounter{0};
std::atomic<uint64_t> g_relayRefreshCounter{0};

namespace {

constexpr int64_t kRegisterEveryUs = 999'999;  // "at most once a second", inclusive
constexpr int64_t kQuietBeforeMode1Us = 10'000'000;
constexpr int kProbeCopies = 3;
constexpr int64_t kProbePauseUs = 1000;

// Each call copies the current global value.
B16 LiveUuid() {
  B16 b{};
  std::memcpy(b.data(), g_ucServerUuid, b.size());
  return b;
}

B16 LiveServerId() {
  B16 b{};
  std::memcpy(b.data(), g_cUdpServerID, b.size());
  return b;
}

// Only the first byte decides emptiness; the ID is handled as a zero-terminated string.
bool IsEmptyId(const B16& id) { return id[0] == 0; }

// The pointer points into sockets and stays valid only until that vector changes.
UdpSocketState* FindSocket(std::vector<UdpSocketState>& sockets, int fd) {
  auto it = std::find_if(sockets.begin(), sockets.end(), [&](const UdpSocketState& s) { return s.fd == fd; });
  return it == sockets.end() ? nullptr : &*it;
}

// The result of sendto is not checked; a lost datagram is covered by the later sends of the
// register, keep-alive and probe schedules.
void SendDirect(int fd, const std::vector<uint8_t>& bytes, const SockAddr& to) {
  ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, &to.sa, SockAddrLength(to));
}

// The port goes into the field matching the address family, in network byte order.
SockAddr WithPort(SockAddr addr, int port) {
  if (addr.sa.sa_family == AF_INET6) {
    addr.v6.sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    addr.v4.sin_port = htons(static_cast<uint16_t>(port));
  }
  return addr;
}

bool RelayTrafficAllowed() { return g_relayTrafficAllowed.load(std::memory_order_acquire); }

}  // namespace

// ---- Sending ----------------------------------------------------------------------------------

void RelayUdp::SendToRelay(RelayUdpEntry& entry, int family, const std::vector<uint8_t>& frame,
                           std::vector<UdpSocketState>& sockets, int64_t now) {
  // An entry bound to a socket that still exists sends only there; otherwise the frame is queued
  // on every socket of the family.
  const std::vector<uint8_t> wrapped = WrapRelayDatagram(frame, kRelaySendKey);
  if (UdpSocketState* own = entry.socket != -1 ? FindSocket(sockets, entry.socket) : nullptr; own != nullptr) {
    own->QueueSessionless(entry.addr, wrapped);
  } else {
    for (UdpSocketState& s : sockets) {
      if (s.family == family) s.QueueSessionless(entry.addr, wrapped);
    }
  }
  RelayHealth& health = HealthOf(family);
  // The probe timer starts only on a family with no timer running, no silence counted and no
  // traffic seen since its last health reset.
  if (health.probeStartUs < 0 && health.silenceCount == 0 && health.trafficSeen == 0) health.probeStartUs = now;
  entry.attempts = std::min(entry.attempts + 1, kRelayMaxAttempts);
}

void RelayUdp::RegistrationPass(std::vector<UdpSocketState>& sockets, int64_t now) {
  if (!RelayTrafficAllowed()) return;
  const bool windowOpen = now <= g_relayKeepAliveWindowEndUs.load();
  bool keepAliveDue[2] = {false, false};  // IPv4, IPv6
  for (const UdpSocketState& s : sockets) {
    // Index 0 is IPv4 and 1 is IPv6, from the family comparison.
    if (windowOpen && now - s.lastRelayKeepAliveUs > kRelayKeepAliveEveryUs) keepAliveDue[s.family == AF_INET6] = true;
  }
  const B16 uuid = LiveUuid();
  const B16 id = LiveServerId();
  // Spacing of at least 1,000,000 µs: with lastRegisterSendUs 0, now 999,999 is too soon and now
  // 1,000,000 sends.
  auto tooSoon = [&](const RelayUdpEntry& e) { return e.lastRegisterSendUs + kRegisterEveryUs >= now; };
  auto send = [&](RelayUdpEntry& e, int family, const std::vector<uint8_t>& frame) {
    // An entry that reached kRelayMaxAttempts is sent to again only while a keep-alive is due for
    // its family.
    if (!keepAliveDue[family == AF_INET6] && e.attempts > kRelayMaxAttempts - 1) return;
    SendToRelay(e, family, frame, sockets, now);
    e.lastRegisterSendUs = now;
    if (e.firstRegisterSendUs == -1) e.firstRegisterSendUs = now;
  };

  if (g_bServerIdValid) {
    const std::vector<uint8_t> frame = BuildRelayRegister(0, uuid, id);
    for (int family : {AF_INET, AF_INET6}) {
      for (RelayUdpEntry& e : EntriesOf(family)) {
        // With a valid ID, entries already in state 1 get no more register frames.
        if (!tooSoon(e) && e.state != 1) send(e, family, frame);
      }
    }
    return;
  }

  // No server ID yet. Mode 1 asks the relay that heard from us last to take
  // the ID bytes we hold; it is used only when some relay refused us and
  // every other one has stayed unanswered for 10 s.
  int64_t latestHeard = std::numeric_limits<int64_t>::min();
  bool someFailed = false;
  bool restQuiet = true;
  for (int family : {AF_INET, AF_INET6}) {
    for (RelayUdpEntry& e : EntriesOf(family)) {
      // Unbound entries take no part in the mode 1 test; an entry whose socket is gone is unbound
      // here.
      if (e.socket == -1) continue;
      if (FindSocket(sockets, e.socket) == nullptr) {
        e.socket = -1;
        continue;
      }
      latestHeard = std::max(latestHeard, e.lastHeardUs);
      if (e.state == 2) {
        someFailed = true;
        continue;
      }
      const int64_t since = e.firstRegisterSendUs >= 0 ? e.firstRegisterSendUs : e.lastRegisterSendUs;
      // Any bound entry that answered, or first sent less than 10 s ago, keeps mode 1 off: first
      // send at 3 s and now 12 s gives 9 s, not quiet.
      if (e.state != 0 || now - since <= kQuietBeforeMode1Us) restQuiet = false;
    }
  }
  const std::vector<uint8_t> mode0 = BuildRelayRegister(0, uuid, id);
  const std::vector<uint8_t> mode1 = BuildRelayRegister(1, uuid, id);
  for (int family : {AF_INET, AF_INET6}) {
    for (RelayUdpEntry& e : EntriesOf(family)) {
      if (tooSoon(e)) continue;
      // Every entry whose lastHeardUs equals the latest gets mode 1, so ties all receive it.
      send(e, family, restQuiet && someFailed && e.lastHeardUs >= latestHeard ? mode1 : mode0);
    }
  }
}

// The keep-alive timestamp advances even when no frame is sent, so the next keep-alive waits a
// full interval.
void RelayUdp::KeepAlive(UdpSocketState& socket, bool remoteEnabled, int64_t now) {
  if (!RelayTrafficAllowed()) return;
  if (now > g_relayKeepAliveWindowEndUs.load() || now - socket.lastRelayKeepAliveUs <= kRelayKeepAliveEveryUs) return;
  if (g_bServerIdValid && remoteEnabled) {
    const std::vector<uint8_t> wrapped =
        WrapRelayDatagram(BuildRelayKeepAlive(now, socket.index, LiveServerId(), LiveUuid()), kRelaySendKey);
    // Sent at once with sendto to every relay of the socket's family, not through the socket's
    // queue.
    for (const RelayUdpEntry& e : EntriesOf(socket.family)) SendDirect(socket.fd, wrapped, e.addr);
  }
  socket.lastRelayKeepAliveUs = now;
}

// A positive probesPending counts down and sends mode 1; -1 (from a probe-once request) sends one
// mode 2 probe and becomes 0. With base port B, mode 1 uses B to B+2 and mode 2 uses B+3 to B+5.
void RelayUdp::PortProbes(std::vector<UdpSocketState>& sockets, int family) {
  if (!RelayTrafficAllowed()) return;
  const int base = g_netParams.relayProbeBasePort.load();
  for (RelayUdpEntry& e : EntriesOf(family)) {
    if (e.probesPending == 0 || e.socket == -1) continue;
    const UdpSocketState* socket = FindSocket(sockets, e.socket);
    if (socket == nullptr || !socket->writable) continue;
    const int32_t pending = e.probesPending;
    e.probesPending = std::max(pending - 1, 0);
    const int32_t sequence = ++probeSequence_;
    const int32_t mode = pending <= 0 ? 2 : 1;
    const std::vector<uint8_t> wrapped =
        WrapRelayDatagram(BuildRelayPortProbe(LiveServerId(), sequence, mode), kRelaySendKey);
    for (int j = 0; j < kProbeCopies; ++j) {
      SendDirect(socket->fd, wrapped, WithPort(e.addr, base + kProbeCopies * (mode - 1) + j));
    }
    // The pause blocks the calling thread once per entry that probed.
    GetClock().SleepMicros(kProbePauseUs);
  }
}

// True while any entry bound to fd still has probes to send.
bool RelayUdp::ProbesPendingOn(int fd) const {
  for (int family : {AF_INET, AF_INET6}) {
    for (const RelayUdpEntry& e : EntriesOf(family)) {
      if (e.probesPending != 0 && e.socket == fd) return true;
    }
  }
  return false;
}

// ---- Receiving ---------------------------------------------------------------------------------

void RelayUdp::NoteReceive(int family) {
  // Traffic counts only while a probe timer runs; it keeps SilentFamilies from reporting the
  // family.
  RelayHealth& health = HealthOf(family);
  if (health.probeStartUs >= 0) health.trafficSeen = 1;
}

// The settings version moves only when the ID bytes change; the valid flag is set either way.
void RelayUdp::Adopt(const B16& id) {
  if (std::memcmp(g_cUdpServerID, id.data(), id.size()) != 0) {
    std::memcpy(g_cUdpServerID, id.data(), id.size());
    BumpSettingsVersion();
  }
  g_bServerIdValid = true;
  // Saved before the other threads see it: a published ID is one that
  // survives a restart (unless the folder refuses the write).
  if (!SaveServerID()) MorvaneLog("remote link: could not save the server ID to %s", g_dataPaths.serverId.c_str());
  PublishServerID();
}

void RelayUdp::OnAssignedId(RelayUdpEntry& entry, int family, const B16& uuid, const B16& assigned, int64_t now) {
  // Set before any check, so probes follow every assign answer, accepted or not.
  entry.probesPending = kRelayProbesAfterAnswer;
  if (std::memcmp(uuid.data(), g_ucServerUuid, uuid.size()) != 0) {
    entry.state = 2;
    return;
  }
  B16 id = assigned;
  // The last byte is forced to zero so the ID stays a terminated string.
  id[kServerIdBytes - 1] = 0;
  // An ID is adopted only when it passes the same test as a stored one.
  if (IsEmptyId(id) || CheckServerId(reinterpret_cast<const char*>(id.data()), g_ucServerUuid, nullptr) < 0) {
    entry.state = 2;
    return;
  }
  const B16 ours = LiveServerId();
  // The same ID is confirmed; none held is adopted; a different valid ID marks the relay refused.
  if (g_bServerIdValid && id == ours) {
    PublishServerID();  // confirmed
  } else if (!g_bServerIdValid || IsEmptyId(ours)) {
    Adopt(id);
    MorvaneLog("remote link: server ID %s assigned by a relay", reinterpret_cast<const char*>(id.data()));
  } else {
    entry.state = 2;  // we keep the ID we have
    return;
  }
  entry.state = 1;
  ResetHealth(family, now);
}

// Datagrams from endpoints outside the family's list are ignored and bind nothing. Any datagram
// from a listed relay, even one that fails to decode, binds the entry's socket if unbound and
// updates lastHeardUs.
void RelayUdp::OnRelayDatagram(const UdpSocketState& socket, const SockAddr& from, uint32_t code,
                               std::span<const uint8_t> payload, P2PPeers& peers, int64_t now) {
  const int family = from.sa.sa_family;
  std::vector<RelayUdpEntry>& entries = EntriesOf(family);
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const RelayUdpEntry& e) { return SameEndpoint(e.addr, from); });
  if (it == entries.end()) return;
  const size_t index = static_cast<size_t>(it - entries.begin());
  B16 uuid{}, id{};
  switch (code) {
    case g_iUdp_R2S_RegisterOk: {
      if (!DecodeRelayIdentity(payload, false, uuid, id)) break;
      // Zeroed before the comparison, as in OnAssignedId.
      id[kServerIdBytes - 1] = 0;
      const bool ours =
          g_bServerIdValid && std::memcmp(uuid.data(), g_ucServerUuid, uuid.size()) == 0 && id == LiveServerId();
      if (ours) {
        it->state = 1;
        it->probesPending = kRelayProbesAfterAnswer;
        ResetHealth(family, now);
      } else {
        it->state = 2;
      }
      break;
    }
    case g_iUdp_R2S_ProbeOnce:
      // Read by PortProbes as one mode 2 probe.
      it->probesPending = -1;
      break;
    case g_iUdp_R2S_RegisterFail:
      it->state = 2;
      it->probesPending = kRelayProbesAfterAnswer;
      break;
    case g_iUdp_R2S_AssignId:
    case g_iUdp_R2S_AssignIdAlt:
      if (DecodeRelayIdentity(payload, false, uuid, id)) OnAssignedId(*it, family, uuid, id, now);
      break;
    case g_iUdp_R2S_PeerAddress: {
      SockAddr peer{};
      if (DecodeRelayPeerAddress(payload, family, peer)) peers.OnPeerAddress(peer, socket.fd, now);
      break;
    }
    case g_iUdp_R2S_IdRejected: {
      if (!DecodeRelayIdentity(payload, true, uuid, id)) break;
      id[kServerIdBytes - 1] = 0;
      // A rejection counts only when it names the current UUID and the valid ID held now.
      if (!g_bServerIdValid || std::memcmp(uuid.data(), g_ucServerUuid, uuid.size()) != 0 || id != LiveServerId()) {
        break;
      }
      // The reset puts every entry back to the start of registration.
      if (!ResetLocalServerIdentityAfterErrorServerID(uuid.data(), reinterpret_cast<const char*>(id.data()))) {
        entries[index].state = 2;
      }
      break;
    }
    default:  // g_iUdp_R2S_Reserved
      break;
  }
  RelayUdpEntry& entry = entries[index];
  if (entry.socket == -1) entry.socket = socket.fd;
  entry.lastHeardUs = now;
}

// ---- Resets and the silence check --------------------------------------------------------------

void RelayUdp::ResetHealth(int family, int64_t now) {
  // The reset time lets Refresh skip families reset recently.
  RelayHealth& health = HealthOf(family);
  health = RelayHealth{};
  health.lastResetUs = now;
}

// keepSockets false unbinds each entry, so the next answer binds it again. State, probes and
// attempts start from zero.
void RelayUdp::ResetEntries(int family, bool keepSockets, int64_t now) {
  for (RelayUdpEntry& e : EntriesOf(family)) {
    if (!keepSockets) e.socket = -1;
    e.lastRegisterSendUs = now - kRelayRegisterDueAtOnceUs;
    e.firstRegisterSendUs = -1;
    e.state = 0;
    e.probesPending = 0;
    e.attempts = 0;
  }
}

// Unlike SoftReset, this unbinds sockets, clears announce times and reopens the keep-alive window.
void RelayUdp::FullReset(std::vector<UdpSocketState>& sockets, int64_t now) {
  for (int family : {AF_INET, AF_INET6}) {
    ResetHealth(family, now);
    ResetEntries(family, false, now);
  }
  for (UdpSocketState& s : sockets) {
    s.lastAnnounceUs = 0;
    s.lastRelayKeepAliveUs = 0;
  }
  g_relayKeepAliveWindowEndUs.store(now + kRelayKeepAliveWindowUs);
}

void RelayUdp::SoftReset(std::vector<UdpSocketState>& sockets, int64_t now) {
  for (int family : {AF_INET, AF_INET6}) {
    ResetHealth(family, now);
    ResetEntries(family, true, now);
  }
  // Zeroed so the next keep-alive check passes the interval test.
  for (UdpSocketState& s : sockets) s.lastRelayKeepAliveUs = 0;
}

void RelayUdp::Refresh(int64_t now) {
  for (int family : {AF_INET, AF_INET6}) {
    // Only families whose last reset is older than kRelayRefreshHealthAfterUs are reset.
    if (now - HealthOf(family).lastResetUs > kRelayRefreshHealthAfterUs) ResetHealth(family, now);
  }
}

// silenceCount becomes nonzero when a family is reported, so each family is reported at most once
// per health reset. All entries must be in state 0 with a first send older than
// kRelaySilenceAfterUs.
std::vector<int> RelayUdp::SilentFamilies(bool ipv6Supported, int64_t now) {
  std::vector<int> silent;
  for (int family : {AF_INET, AF_INET6}) {
    RelayHealth& health = HealthOf(family);
    const std::vector<RelayUdpEntry>& entries = EntriesOf(family);
    if (health.silenceCount != 0 || health.trafficSeen != 0 || health.probeStartUs < 0 ||
        now - health.probeStartUs <= kRelaySilenceAfterUs || entries.empty()) {
      continue;
    }
    const bool allUnanswered = std::all_of(entries.begin(), entries.end(), [&](const RelayUdpEntry& e) {
      return e.state == 0 && e.firstRegisterSendUs >= 0 && now - e.firstRegisterSendUs > kRelaySilenceAfterUs;
    });
    // An unsupported IPv6 family is skipped without counting, so it can be reported later once
    // supported.
    if (!allUnanswered || (family == AF_INET6 && !ipv6Supported)) continue;
    ++health.silenceCount;
    silent.push_back(family);
  }
  return silent;
}

void RelayUdp::AfterSilenceRebuild(int family, std::vector<UdpSocketState>& sockets, int64_t now) {
  // Unbinds the family's entries and zeroes its sockets' announce and keep-alive times so both are
  // due on the next passes.
  ResetEntries(family, false, now);
  for (UdpSocketState& s : sockets) {
    if (s.family != family) continue;
    s.lastAnnounceUs = 0;
    s.lastRelayKeepAliveUs = 0;
  }
}

}  // namespace morvane
