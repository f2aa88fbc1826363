/*
 * Keeps the relay address texts and turns them into the parsed targets the TCP and UDP loops use.
 * Texts come from loopback placeholders or environment overrides, and from fixed-width 128-byte
 * table files loaded into g_relayTexts under g_relayTextMutex. ParseRelayAddress turns each
 * numeric text into a TCP target or a UDP entry in g_relayLink, taking the port from g_netParams.
 * LoadRelayTablesAndParse does the whole start-up pass and resets g_relayLink first, so it has to
 * run before the loops take over their parts. Later, ParseRelayTexts reparses the resolved lists
 * (copied) or drains the pending lists, and ResetRelayLinkState clears health and registration but
 * keeps each UDP entry's address and last-heard time.
 */
#include "net/relay_lists.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "archive.h"
#include "atomic_file.h"
#include "clock.h"
#include "data_folder.h"
#include "settings.h"

namespace morvane {

Mutex g_relayTextMutex;
RelayTextLists g_relayTexts;
std::atomic<uint64_t> g_resolvedRelayCounterTcp{0};
std::atomic<uint64_t> g_resolvedRelayCounterUdp{0};
std::atomic<uint64_t> g_providedRelayCounter{0};
RelayLinkState g_relayLink;
std::atomic<int64_t> g_relayKeepAliveWindowEndUs{0};

namespace {

// Built-in relays are placeholders on this host: the SDK never reaches an
// outside relay unless an operator names one in MORVANE_RELAY_ADDRS.
constexpr const char* kBuiltinRelays4[5] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr const char* kBuiltinRelays6[5] = {"::1", "0:0:0:0:0:0:0:1", "::0:1", "0::1", "0:0::1"};
// Both names resolve from the hosts file, without asking a name server.
constexpr const char* kRelayHostNames[2] = {"localhost", "localhost"};

// Splits on commas and trims spaces and tabs from each piece. Blank pieces are dropped, so "a,
// ,b," gives {"a","b"} and an empty string gives no items.
std::vector<std::string> SplitCommaList(const char* text) {
  std::vector<std::string> items;
  std::string current;
  auto flush = [&] {
    const size_t b = current.find_first_not_of(" \t");
    const size_t e = current.find_last_not_of(" \t");
    if (b != std::string::npos) items.push_back(current.substr(b, e - b + 1));
    current.clear();
  };
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') {
      flush();
    } else {
      current.push_back(*p);
    }
  }
  flush();
  return items;
}

// The buffer is sized for the larger IPv6 form so both inet_pton calls can write into it. Host
// names and other text give AF_UNSPEC, so BuiltinRelayTexts drops them.
int NumericFamily(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return AF_INET6;
  return AF_UNSPEC;
}

}  // namespace

RelayText MakeRelayText(const std::string& text) {
  RelayText entry{};
  // At most 127 bytes are copied, so the zero-initialised last byte stays a terminator and longer
  // text is cut.
  std::memcpy(entry.data(), text.data(), std::min(text.size(), kRelayTextBytes - 1));
  return entry;
}

std::string RelayTextString(const RelayText& entry) {
  // strnlen keeps the read inside the entry, so an entry without a NUL yields all 128 bytes.
  return std::string(entry.data(), strnlen(entry.data(), kRelayTextBytes));
}

std::vector<RelayText> BuiltinRelayTexts(int family) {
  std::vector<RelayText> out;
  if (const char* env = std::getenv(kRelayAddrsEnv); env != nullptr) {
    for (const std::string& item : SplitCommaList(env)) {
      if (NumericFamily(item) == family) out.push_back(MakeRelayText(item));
    }
    return out;
  }
  // Any family other than AF_INET gets the IPv6 placeholders.
  for (const char* text : family == AF_INET ? kBuiltinRelays4 : kBuiltinRelays6) out.push_back(MakeRelayText(text));
  return out;
}

std::vector<std::string> RelayHostNames() {
  // Names are not checked, and a set but empty variable gives an empty list.
  if (const char* env = std::getenv(kRelayHostsEnv); env != nullptr) return SplitCommaList(env);
  return {kRelayHostNames[0], kRelayHostNames[1]};
}

bool LoadRelayTableFile(const std::string& path, int64_t size, std::vector<RelayText>& out) {
  // Rejects -1 (unknown) and partial entries before any read. For example 384 gives three entries,
  // while 300 fails.
  if (size <= 0 || size % static_cast<int64_t>(kRelayTextBytes) != 0) return false;
  std::vector<RelayText> entries(static_cast<size_t>(size) / kRelayTextBytes);
  moFileRead in(path);
  // The length is compared with the size taken earlier, so a file that changed since then is
  // refused and out keeps its contents.
  if (in.GetLength() != size) return false;
  for (RelayText& entry : entries) in.SerializeBytes(entry.data(), kRelayTextBytes);
  // After all entries are read the position must have reached size, or the load fails with out
  // untouched.
  if (in.GetPosition() != size) return false;
  for (RelayText& entry : entries) entry.back() = '\0';  // always a terminated text
  out = std::move(entries);
  return true;
}

bool SaveRelayTableFile(const std::string& path, const std::vector<RelayText>& entries) {
  std::vector<char> bytes;
  bytes.reserve(entries.size() * kRelayTextBytes);
  // Entries are written whole, padding included, so the file is a multiple of 128 bytes that
  // LoadRelayTableFile accepts.
  for (const RelayText& entry : entries) bytes.insert(bytes.end(), entry.begin(), entry.end());
  return WriteKeptFile(path, bytes.data(), static_cast<int64_t>(bytes.size()));
}

void ParseRelayAddress(const char* text, bool ipv6, bool udp) {
  if (text == nullptr) return;
  SockAddr addr;
  std::memset(&addr, 0, sizeof addr);
  // The port is read at parse time, so targets parsed before a port change keep the old port.
  const int port = udp ? g_netParams.relayUdpPort.load() : g_netParams.relayTcpPort.load();
  if (ipv6) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, text, &a6) != 1) return;
    addr = MakeSockAddr6(a6, port, 0);
  } else {
    in_addr a4{};
    if (inet_pton(AF_INET, text, &a4) != 1) return;
    addr = MakeSockAddr4(a4, port);
  }
  if (!udp) {
    auto& targets = ipv6 ? g_relayLink.tcpTargets6 : g_relayLink.tcpTargets4;
    // TCP targets are deduplicated by endpoint, but the family's reconnect flag is raised even
    // when the address was already present.
    if (std::none_of(targets.begin(), targets.end(), [&](const SockAddr& t) { return SameEndpoint(t, addr); })) {
      targets.push_back(addr);
    }
    (ipv6 ? g_relayLink.reconnect6 : g_relayLink.reconnect4) = true;
    return;
  }
  auto& entries = ipv6 ? g_relayLink.udp6 : g_relayLink.udp4;
  // A known UDP endpoint is left as it is and keeps its registration state.
  if (std::any_of(entries.begin(), entries.end(), [&](const RelayUdpEntry& e) { return SameEndpoint(e.addr, addr); })) {
    return;
  }
  RelayUdpEntry entry;
  entry.addr = addr;
  // A new entry counts as just sent and just heard. ResetRelayLinkState, by contrast, moves the
  // send time back so registration is due at once.
  entry.lastRegisterSendUs = entry.lastHeardUs = NowMicros();
  entries.push_back(entry);
}

void ParseRelayTexts(RelayTextSource source, bool udp) {
  std::vector<RelayText> list4, list6;
  {
    // The lock covers only the copy or swap, so it is never held while g_relayLink changes below.
    MutexLock lock(g_relayTextMutex);
    if (source == RelayTextSource::kResolved) {
      list4 = g_relayTexts.resolved4;
      // The resolved lists are copied and stay in place for later reparses.
      list6 = g_relayTexts.resolved6;
    } else {
      // Swapping leaves the pending lists empty, so each pending text is parsed only once.
      list4.swap(g_relayTexts.pending4);
      list6.swap(g_relayTexts.pending6);
    }
  }
  for (const RelayText& t : list4) ParseRelayAddress(t.data(), false, udp);
  for (const RelayText& t : list6) ParseRelayAddress(t.data(), true, udp);
}

void ResetRelayLinkState() {
  const int64_t now = NowMicros();
  for (RelayHealth* health : {&g_relayLink.health4, &g_relayLink.health6}) {
    *health = RelayHealth{};
    health->lastResetUs = now;
  }
  for (auto* entries : {&g_relayLink.udp4, &g_relayLink.udp6}) {
    for (RelayUdpEntry& e : *entries) {
      // Last heard is kept: it orders the entries when registration restarts.
      e.socket = -1;
      e.firstRegisterSendUs = -1;
      // For example, with now = 5,000,000 us the last send becomes 3,999,999 us, just over a
      // second back.
      e.lastRegisterSendUs = now - kRelayRegisterDueAtOnceUs;
      e.state = 0;
      e.probesPending = 0;
      e.attempts = 0;
    }
  }
}

// Order is kept: built-in texts first, then resolved, then provided, each parsed for TCP and then
// UDP, so targets and entries follow that order.
void LoadRelayTablesAndParse(int64_t domain4Size, int64_t domain6Size, int64_t table4Size, int64_t table6Size) {
  std::vector<RelayText> list4 = BuiltinRelayTexts(AF_INET);
  std::vector<RelayText> list6 = BuiltinRelayTexts(AF_INET6);
  // Nothing of an earlier initialisation (another data folder, other
  // relays named in the environment) carries over.
  g_relayLink = RelayLinkState{};
  {
    MutexLock lock(g_relayTextMutex);
    // A failed load leaves its freshly cleared list empty, so a missing or odd-sized file
    // contributes nothing.
    g_relayTexts = RelayTextLists{};
    LoadRelayTableFile(g_dataPaths.domain4, domain4Size, g_relayTexts.resolved4);
    LoadRelayTableFile(g_dataPaths.domain6, domain6Size, g_relayTexts.resolved6);
    LoadRelayTableFile(g_dataPaths.netTable4, table4Size, g_relayTexts.provided4);
    LoadRelayTableFile(g_dataPaths.netTable6, table6Size, g_relayTexts.provided6);
    // A table written by hand or by a build without the cap: what is kept
    // stays within the bound a relay has to respect.
    for (auto* provided : {&g_relayTexts.provided4, &g_relayTexts.provided6}) {
      if (provided->size() > kMaxProvidedRelayTexts) provided->resize(kMaxProvidedRelayTexts);
    }
    // The merged copies are taken under the lock, and parsing below runs without it.
    list4.insert(list4.end(), g_relayTexts.resolved4.begin(), g_relayTexts.resolved4.end());
    list4.insert(list4.end(), g_relayTexts.provided4.begin(), g_relayTexts.provided4.end());
    list6.insert(list6.end(), g_relayTexts.resolved6.begin(), g_relayTexts.resolved6.end());
    list6.insert(list6.end(), g_relayTexts.provided6.begin(), g_relayTexts.provided6.end());
  }
  for (const RelayText& t : list4) {
    ParseRelayAddress(t.data(), false, false);
    ParseRelayAddress(t.data(), false, true);
  }
  for (const RelayText& t : list6) {
    ParseRelayAddress(t.data(), true, false);
    ParseRelayAddress(t.data(), true, true);
  }
}

}  // namespace morvane
