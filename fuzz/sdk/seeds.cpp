// Writes the seed corpus of the SDK's fuzz targets from valid messages made
// by the SDK's own encoders: `morvane_fuzz_seeds <fuzz folder>` fills
// <fuzz folder>/corpus/<target>/. The files are kept in the repository; run
// it again after a format changes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/messages.h"
#include "net/protocol.h"
#include "net/relay_messages.h"
#include "net/udp_messages.h"

using namespace morvane;

namespace {

std::filesystem::path g_root;

void WriteSeed(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path folder = g_root / "corpus" / target;
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "seeds: cannot write %s/%s\n", folder.c_str(), name.c_str());
    std::exit(1);
  }
}

std::vector<uint8_t> Selected(uint8_t selector, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out{selector};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

B16 Id16(const char* text) {
  B16 id{};
  for (size_t i = 0; text[i] != 0 && i < 15; ++i) id[i] = static_cast<uint8_t>(text[i]);
  return id;
}

std::vector<uint8_t> Payload(const std::vector<uint8_t>& frame) { return {frame.begin() + 8, frame.end()}; }

// The scrambled payload of a relay targets frame: one IPv4 and one IPv6 target.
std::vector<uint8_t> RelayTargetsPayload() {
  std::vector<uint8_t> targets;
  PutU32(targets, kTagRelayTargets);
  PutI32(targets, 1);
  targets.insert(targets.end(), {198, 51, 100, 2, 0x3e, 0x98});
  PutI32(targets, 1);
  targets.insert(targets.end(), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x3e, 0x98});
  ScrambleAnnounce(targets, kRelayTargetsKey);
  return targets;
}

// ---- wire_messages: selector byte, then the message -------------------------------------------

void WireMessageSeeds() {
  const std::string t = "wire_messages";
  ClientHello hello;
  hello.guid = "0f3c2a1b-headset";
  hello.name = "Living room headset";
  hello.tagged = true;
  hello.initTag = 3;
  hello.sessionKey = 0x1234567;
  const std::vector<uint8_t> frame = BuildFrame(g_iUdp_C2S_Probe, Bytes("abcd"));
  WriteSeed(t, "frame", Selected(0, frame));
  WriteSeed(t, "datagram", Selected(1, BuildEmptyFrame(g_iUdp_C2S_Close)));
  WriteSeed(t, "tcp_hello", Selected(2, EncodeTcpHello(hello)));
  ClientHello legacy = hello;
  legacy.tagged = false;
  WriteSeed(t, "tcp_hello_legacy", Selected(2, EncodeTcpHello(legacy)));
  std::vector<uint8_t> stream = EncodeOpenVideo({.handle = 7, .fileId = 3, .largeBuffer = 1, .chunkSize = 65536});
  const std::vector<uint8_t> seek = EncodeSeekVideo({.handle = 7, .mode = 1, .position = 4096, .end = 1 << 20});
  stream.insert(stream.end(), seek.begin(), seek.end());
  WriteSeed(t, "stream_frames", Selected(3, stream));
  // Each request's fields, without the stream frame header and request code.
  auto fields = [](const std::vector<uint8_t>& f) { return std::vector<uint8_t>(f.begin() + 12, f.end()); };
  WriteSeed(t, "close_video", Selected(4, fields(EncodeCloseVideo({.handle = 7}))));
  WriteSeed(t, "set_remote_access",
            Selected(5, fields(EncodeSetRemoteAccess({.currentPassword = "old-pass1", .newPassword = "new-pass2", .enable = 1}))));
  WriteSeed(t, "delete_resources", Selected(6, fields(EncodeDeleteResources({.names = {"http://a/b", "ftp://c"}}))));
  WriteSeed(t, "delete_files", Selected(7, fields(EncodeDeleteFiles({.ids = {1, 2, 3}}))));
  WriteSeed(t, "open_video", Selected(8, fields(EncodeOpenVideo({.handle = 7, .fileId = 3, .largeBuffer = 0, .chunkSize = 4096}))));
  WriteSeed(t, "seek_video", Selected(9, fields(seek)));
  const std::vector<uint8_t> helloBytes = EncodeTcpHello(hello);
  WriteSeed(t, "client_data", Selected(10, Payload(BuildClientData(0, helloBytes))));
  const int64_t acks[] = {1, 2, 5};
  WriteSeed(t, "client_ack", Selected(11, Payload(BuildClientAck(g_iUdp_C2S_Ack, acks))));
  WriteSeed(t, "udp_hello", Selected(12, helloBytes));
  std::vector<uint8_t> identity(32, 0);
  const B16 id = Id16("ABCD1234");
  std::copy(id.begin(), id.end(), identity.begin() + 16);
  WriteSeed(t, "relay_datagram",
            Selected(13, WrapRelayDatagram(BuildFrame(g_iUdp_R2S_RegisterOk, identity), kRelayReceiveKey)));
  WriteSeed(t, "relay_identity", Selected(14, identity));
  WriteSeed(t, "relay_peer4", Selected(15, {0, 0, 0, 0, 198, 51, 100, 7, 0x4f, 0x2b}));
  std::vector<uint8_t> peer6{1, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8};
  peer6.resize(4 + 16, 0);
  peer6.push_back(0x4f);
  peer6.push_back(0x2b);
  WriteSeed(t, "relay_peer6", Selected(16, peer6));
  // A relay table: one IPv4 text, no IPv6 text.
  std::vector<uint8_t> table;
  PutI32(table, 1);
  std::vector<uint8_t> text(kRelayTextEntryBytes, 0);
  const std::string addr = "203.0.113.9";
  std::copy(addr.begin(), addr.end(), text.begin());
  table.insert(table.end(), text.begin(), text.end());
  PutI32(table, 0);
  WriteSeed(t, "relay_table", Selected(18, table));
  WriteSeed(t, "relay_targets", Selected(17, RelayTargetsPayload()));
  WriteSeed(t, "p2p_handshake",
            Selected(19, BuildP2PHandshake(id, hello.guid, hello.name, "remote-pass1", 1)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: morvane_fuzz_seeds <fuzz folder>\n");
    return 2;
  }
  g_root = argv[1];
  WireMessageSeeds();
  return 0;
}
