// Relay server addresses: text lists (built-in, resolved from the relay host
// names, provided by relays), their .ipdata files, the parsed target lists
// the workers use, and the relay link state reset at start.
//
// .ipdata files (domain4/6, netiptable4/6): nothing but 128-byte entries back
// to back, each a NUL-terminated numeric address padded with zero bytes. A
// file is loaded only when its size is positive and a multiple of 128.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "net/bound_sockets.h"
#include "net/sock_addr.h"
#include "thread_annotations.h"

namespace morvane {

inline constexpr size_t kRelayTextBytes = 128;
using RelayText = std::array<char, kRelayTextBytes>;

// Environment overrides of the built-in relays (comma-separated).
inline constexpr const char* kRelayAddrsEnv = "MORVANE_RELAY_ADDRS";
inline constexpr const char* kRelayHostsEnv = "MORVANE_RELAY_HOSTS";

RelayText MakeRelayText(const std::string& text);
std::string RelayTextString(const RelayText& entry);

// Built-in relay addresses of `family` (AF_INET or AF_INET6): five loopback
// placeholders each, or, when MORVANE_RELAY_ADDRS is set, its numeric
// addresses of that family (replacing both built-in lists).
std::vector<RelayText> BuiltinRelayTexts(int family);
// The relay host names: two local names, or MORVANE_RELAY_HOSTS when set.
std::vector<std::string> RelayHostNames();

// Reads a table file of `size` bytes (taken before); false, and `out`
// untouched, unless size is positive and a multiple of 128 and the file
// reads whole.
bool LoadRelayTableFile(const std::string& path, int64_t size, std::vector<RelayText>& out);
bool SaveRelayTableFile(const std::string& path, const std::vector<RelayText>& entries);

// Resolved and relay-provided text lists, guarded by g_relayTextMutex (taken
// alone). The resolved counters move when a resolved list grows; the TCP and
// UDP loops each watch their own. The TCP loop adds what relays provide to
// the provided lists and to the pending lists, which the UDP loop empties
// when the provided counter moves.
struct RelayTextLists {
  std::vector<RelayText> resolved4;
  std::vector<RelayText> resolved6;
  std::vector<RelayText> provided4;
  std::vector<RelayText> provided6;
  std::vector<RelayText> pending4;
  std::vector<RelayText> pending6;
};
extern Mutex g_relayTextMutex;
extern RelayTextLists g_relayTexts MORVANE_GUARDED_BY(g_relayTextMutex);
extern std::atomic<uint64_t> g_resolvedRelayCounterTcp;
extern std::atomic<uint64_t> g_resolvedRelayCounterUdp;
extern std::atomic<uint64_t> g_providedRelayCounter;
// Each relay-provided list holds at most this many entries (what one table
// frame may carry): relays cannot make the lists, and the relay targets
// parsed from them, grow without end.
inline constexpr size_t kMaxProvidedRelayTexts = 511;

// One relay reached over UDP (registration fields used by the remote link).
struct RelayUdpEntry {
  int32_t socket = -1;  // local UDP socket, -1 until the relay is heard
  SockAddr addr{};
  int64_t firstRegisterSendUs = -1;
  int64_t lastRegisterSendUs = 0;
  int64_t lastHeardUs = 0;
  int32_t state = 0;  // 0 none, 1 registered, 2 failed
  int32_t probesPending = 0;
  int32_t attempts = 0;
};

// Health of the relays of one family.
struct RelayHealth {
  int64_t probeStartUs = -1;
  uint8_t trafficSeen = 0;
  int64_t lastResetUs = 0;
  int32_t silenceCount = 0;
};

// Parsed relay targets. Filled by InitMorvane before the workers start; after
// that the TCP parts belong to the TCP loop and the UDP parts to the UDP loop,
// so there is no lock.
struct RelayLinkState {
  std::vector<SockAddr> tcpTargets4;
  std::vector<SockAddr> tcpTargets6;
  bool reconnect4 = false;
  bool reconnect6 = false;
  std::vector<RelayUdpEntry> udp4;
  std::vector<RelayUdpEntry> udp6;
  RelayHealth health4;
  RelayHealth health6;
};
extern RelayLinkState g_relayLink;

// While now <= this value the UDP worker sends relay keep-alives; 0 = closed.
extern std::atomic<int64_t> g_relayKeepAliveWindowEndUs;
inline constexpr int64_t kRelayKeepAliveWindowUs = 60000000;

// Parses one numeric relay text of the family and adds it to the TCP target
// list (with the relay TCP port; sets the family's reconnect flag) or the UDP
// entries (relay UDP port) unless already present. Non-numeric text is
// ignored.
void ParseRelayAddress(const char* text, bool ipv6, bool udp);

// Takes the resolved lists (a copy) or the pending lists (emptied) under
// g_relayTextMutex and parses every entry for TCP or UDP.
enum class RelayTextSource { kResolved, kPending };
void ParseRelayTexts(RelayTextSource source, bool udp) MORVANE_EXCLUDES(g_relayTextMutex);

// Resets both health records and every relay UDP entry's registration state;
// each entry's last registration send is put far enough back that the next
// registration pass sends at once.
void ResetRelayLinkState();
inline constexpr int64_t kRelayRegisterDueAtOnceUs = 1000001;

// InitMorvane's relay step: forgets the lists of any earlier start, loads
// the two relay-provided tables (sizes taken
// before; -1 when unknown) and the two resolved tables, merges them after the
// built-in lists and parses every entry, first for TCP, then for UDP.
void LoadRelayTablesAndParse(int64_t domain4Size, int64_t domain6Size, int64_t table4Size, int64_t table6Size);

// Relay name resolver: a detached thread that resolves the relay host names
// once per initialisation (names and file paths taken at the start).
bool StartRelayNameResolver();
// Lowers the keep-running flag of the latest start and waits (1 ms steps, at
// most 1 s) for its thread to report that it stopped.
void StopRelayNameResolver();
// True while the thread of the latest start runs.
bool IsRelayNameResolverRunning();

}  // namespace morvane
