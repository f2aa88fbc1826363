// Datagrams from headsets and relays through the UDP worker's dispatch:
// probes, hellos binding sessions, data segments carrying the client stream
// and its requests, acknowledgements, session closes, P2P handshakes of
// remote headsets and the relays' wrapped answers.
//
// Input: a sequence of datagrams, each
//   u8 sender (mod 4: LAN headset A, LAN headset B, remote headset, relay),
//   u16 length (little-endian), that many bytes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data_folder.h"
#include "identity.h"
#include "net/relay_lists.h"
#include "net/session.h"
#include "net/udp_dispatch_fuzzing.h"
#include "settings.h"

using namespace morvane;

namespace {

SockAddr g_senders[4];

SockAddr Ipv4(const char* text, int port) {
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  return MakeSockAddr4(address, port);
}

// A fixed UUID (bytes 1..16), so seeds can carry relay answers meant for us.
void FixedUuid(uint8_t out[kUuidBytes]) {
  for (int i = 0; i < kUuidBytes; ++i) out[i] = static_cast<uint8_t>(i + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One relay of our own naming, so relay answers have a known sender.
  ::setenv("MORVANE_RELAY_ADDRS", "127.0.0.9", 1);
  ::setenv("MORVANE_RELAY_HOSTS", "", 1);
  g_dataPaths = ReadDataPaths();
  SetUuidGeneratorForTesting(FixedUuid);
  LoadOrCreateIdentity(-1);
  LoadRelayTablesAndParse(-1, -1, -1, -1);
  g_senders[0] = Ipv4("127.0.0.1", 40001);
  g_senders[1] = Ipv4("192.168.1.20", 40002);
  g_senders[2] = Ipv4("198.51.100.7", 40003);
  g_senders[3] = g_relayLink.udp4.empty() ? Ipv4("127.0.0.9", 1) : g_relayLink.udp4.front().addr;
  MutexLock lock(g_settingsMutex);
  g_settings.password = "remote-pass1";
  g_settings.remoteLinkEnabled = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<FuzzDatagram> datagrams;
  size_t at = 0;
  while (size - at >= 3) {
    FuzzDatagram d;
    d.from = g_senders[data[at] % 4];
    const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    d.bytes = std::span<const uint8_t>(data + at + 3, length);
    datagrams.push_back(d);
    at += 3 + length;
  }
  // Every input starts with no session, no server ID and the relays unheard.
  g_bServerIdValid = false;
  std::memset(g_cUdpServerID, 0, sizeof g_cUdpServerID);
  FixedUuid(g_ucServerUuid);
  ResetRelayLinkState();
  DispatchUdpDatagramsForFuzzing(-1, datagrams);
  DestroyAllSessions();
  TakeOrphanRequests();
  return 0;
}
