// The UDP side of the remote link: registration with the relays, relay
// keep-alives, port probes, the relays' datagrams (server ID assignment,
// rejection, peer addresses), the resets and the relay silence check.
//
// UDP worker only: the relay UDP entries and health records of g_relayLink,
// and the live identity (g_cUdpServerID, g_bServerIdValid, g_ucServerUuid),
// are written here and by InitMorvane before the worker starts.
//
// Registration: every entry that was not sent to within the last second and
// is not registered gets g_iUdp_S2R_Register, up to ten attempts (more only
// while the keep-alive window is open and a keep-alive is due). An entry
// learns its local socket from the first datagram its relay sends; until
// then its datagrams go out of every UDP socket of its family. A family whose
// relays have all stayed silent for 5 s after the first registration had its
// sockets rebuilt once (a new NAT mapping), until the next health reset.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "net/p2p_peers.h"
#include "net/relay_lists.h"
#include "net/udp_socket_state.h"

namespace morvane {

inline constexpr int64_t kRelayKeepAliveEveryUs = 2'000'000;
inline constexpr int32_t kRelayMaxAttempts = 10;
inline constexpr int32_t kRelayProbesAfterAnswer = 4;
inline constexpr int64_t kRelaySilenceAfterUs = 5'000'000;
inline constexpr int64_t kRelayRefreshHealthAfterUs = 300'000'000;

// Counters the other threads move and the UDP worker follows.
// A relay TCP link came up (soft reset of the registration).
extern std::atomic<uint64_t> g_relayConnectionCounter;
// A relay asked for a refresh (health records older than 300 s reset).
extern std::atomic<uint64_t> g_relayRefreshCounter;

class RelayUdp {
 public:
  // The registration pass (every loop pass).
  void RegistrationPass(std::vector<UdpSocketState>& sockets, int64_t now);
  // The relay keep-alive of one writable socket, when due.
  void KeepAlive(UdpSocketState& socket, bool remoteEnabled, int64_t now);
  // Due port probes of `family` from writable sockets.
  void PortProbes(std::vector<UdpSocketState>& sockets, int family);
  // Whether a relay entry on `fd` has port probes waiting (write-watch).
  bool ProbesPendingOn(int fd) const;

  // A successful receive on a socket of `family` (traffic while timing).
  void NoteReceive(int family);
  // A relay message (already unwrapped) from `from` on `socket`.
  void OnRelayDatagram(const UdpSocketState& socket, const SockAddr& from, uint32_t code,
                       std::span<const uint8_t> payload, P2PPeers& peers, int64_t now);

  // After a socket rebuild: everything restarts and the window opens.
  void FullReset(std::vector<UdpSocketState>& sockets, int64_t now);
  // After a relay TCP link came up: registration restarts on the same sockets.
  void SoftReset(std::vector<UdpSocketState>& sockets, int64_t now);
  // A relay asked for a refresh: health records older than 300 s reset.
  void Refresh(int64_t now);

  // The families (AF_INET, AF_INET6) whose relays went silent; each one's
  // silence count is raised. The caller rebuilds their sockets, then calls
  // AfterSilenceRebuild.
  std::vector<int> SilentFamilies(bool ipv6Supported, int64_t now);
  void AfterSilenceRebuild(int family, std::vector<UdpSocketState>& sockets, int64_t now);

 private:
  std::vector<RelayUdpEntry>& EntriesOf(int family) { return family == AF_INET6 ? link_.udp6 : link_.udp4; }
  const std::vector<RelayUdpEntry>& EntriesOf(int family) const { return family == AF_INET6 ? link_.udp6 : link_.udp4; }
  RelayHealth& HealthOf(int family) { return family == AF_INET6 ? link_.health6 : link_.health4; }
  void ResetHealth(int family, int64_t now);
  void ResetEntries(int family, bool keepSockets, int64_t now);
  void SendToRelay(RelayUdpEntry& entry, int family, const std::vector<uint8_t>& frame,
                   std::vector<UdpSocketState>& sockets, int64_t now);
  void OnAssignedId(RelayUdpEntry& entry, int family, const B16& uuid, const B16& id, int64_t now);
  void Adopt(const B16& id);

  RelayLinkState& link_ = g_relayLink;
  int32_t probeSequence_ = 1;
};

}  // namespace morvane
