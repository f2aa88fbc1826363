// Writes the seed corpus of the SDK's fuzz targets from valid messages made
// by the SDK's own encoders: `morvane_fuzz_seeds <fuzz folder>` fills
// <fuzz folder>/corpus/<target>/. The files are kept in the repository; run
// it again after a format changes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "identity.h"
#include "listing_format.h"
#include "net/messages.h"
#include "net/protocol.h"
#include "net/relay_messages.h"
#include "net/udp_messages.h"

using namespace morvane;

namespace {

// Set once by main from the command line before any seed writer runs; every seed lands under
// <root>/corpus/<target>/.
std::filesystem::path g_root;

// Creates the target folder, then opens the file with truncation, so a rerun overwrites a seed of
// the same name but leaves any others in the folder. The stream is checked after the write, so a
// failure to open or to write exits with status 1 instead of letting main report success.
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

// Puts one leading byte before the message. That byte picks the decoder in wire_messages and the
// reader in stored_files. In client_stream it sets the piece size 1 + b*37, so 0 gives 1-byte
// pieces and 255 gives 9436. In relay_tcp_frames the piece size is 1 + b*61, so 255 gives 15556.
std::vector<uint8_t> Selected(uint8_t selector, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out{selector};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Copies the characters only, with no terminating zero.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Stops at the text's end or after 15 characters, whichever comes first, so byte 15 is always
// zero. "ABCD1234" fills bytes 0 to 7 and leaves bytes 8 to 15 zero.
B16 Id16(const char* text) {
  B16 id{};
  for (size_t i = 0; text[i] != 0 && i < 15; ++i) id[i] = static_cast<uint8_t>(text[i]);
  return id;
}

// Keeps everything after the first 8 bytes of a built frame; the seeds that use it feed only that
// remainder to their decoder.
std::vector<uint8_t> Payload(const std::vector<uint8_t>& frame) { return {frame.begin() + 8, frame.end()}; }

// The scrambled payload of a relay targets frame: one IPv4 and one IPv6 target.
std::vector<uint8_t> RelayTargetsPayload() {
  // Tag, then two lists each counted by an i32. An IPv4 target is 4 address bytes and 2 port
  // bytes; an IPv6 target is 16 address bytes and 2 port bytes.
  std::vector<uint8_t> targets;
  PutU32(targets, kTagRelayTargets);
  PutI32(targets, 1);
  targets.insert(targets.end(), {198, 51, 100, 2, 0x3e, 0x98});
  PutI32(targets, 1);
  targets.insert(targets.end(), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x3e, 0x98});
  // Scrambled in place with the targets key, so a decoder sees the form a relay sends. The same
  // payload also serves as the Targets frame in RelayTcpSeeds.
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
  // Differs from the first hello only in the tagged flag, so the decoder's other hello layout also
  // gets a seed.
  ClientHello legacy = hello;
  legacy.tagged = false;
  WriteSeed(t, "tcp_hello_legacy", Selected(2, EncodeTcpHello(legacy)));
  // The open and seek frames sit back to back, so the stream decoder must find a frame boundary.
  // The seek alone is reused for selector 9.
  std::vector<uint8_t> stream = EncodeOpenVideo({.handle = 7, .fileId = 3, .largeBuffer = 1, .chunkSize = 65536});
  const std::vector<uint8_t> seek = EncodeSeekVideo({.handle = 7, .mode = 1, .position = 4096, .end = 1 << 20});
  stream.insert(stream.end(), seek.begin(), seek.end());
  WriteSeed(t, "stream_frames", Selected(3, stream));
  // Each request's fields, without the stream frame header and request code.
  auto fields = [](const std::vector<uint8_t>& f) { return std::vector<uint8_t>(f.begin() + 12, f.end()); };
  WriteSeed(t, "close_video", Selected(4, fields(EncodeCloseVideo({.handle = 7}))));
  WriteSeed(
      t, "set_remote_access",
      Selected(
          5, fields(EncodeSetRemoteAccess({.currentPassword = "old-pass1", .newPassword = "new-pass2", .enable = 1}))));
  WriteSeed(t, "delete_resources", Selected(6, fields(EncodeDeleteResources({.names = {"http://a/b", "ftp://c"}}))));
  WriteSeed(t, "delete_files", Selected(7, fields(EncodeDeleteFiles({.ids = {1, 2, 3}}))));
  WriteSeed(t, "open_video",
            Selected(8, fields(EncodeOpenVideo({.handle = 7, .fileId = 3, .largeBuffer = 0, .chunkSize = 4096}))));
  WriteSeed(t, "seek_video", Selected(9, fields(seek)));
  const std::vector<uint8_t> helloBytes = EncodeTcpHello(hello);
  // The first argument 0 matches the first data segment of a UdpSession.
  WriteSeed(t, "client_data", Selected(10, Payload(BuildClientData(0, helloBytes))));
  const int64_t acks[] = {1, 2, 5};
  WriteSeed(t, "client_ack", Selected(11, Payload(BuildClientAck(g_iUdp_C2S_Ack, acks))));
  WriteSeed(t, "udp_hello", Selected(12, helloBytes));
  // The first 16 bytes stay zero and bytes 16 to 31 hold the ID. This is the uuid-then-ID layout
  // that UdpDispatchSeeds fills with a real uuid.
  std::vector<uint8_t> identity(32, 0);
  const B16 id = Id16("ABCD1234");
  std::copy(id.begin(), id.end(), identity.begin() + 16);
  WriteSeed(t, "relay_datagram",
            Selected(13, WrapRelayDatagram(BuildFrame(g_iUdp_R2S_RegisterOk, identity), kRelayReceiveKey)));
  WriteSeed(t, "relay_identity", Selected(14, identity));
  // A leading word 0, then 4 address bytes and 2 port bytes. relay_peer6 below uses a leading word
  // 1 and 16 address bytes.
  WriteSeed(t, "relay_peer4", Selected(15, {0, 0, 0, 0, 198, 51, 100, 7, 0x4f, 0x2b}));
  std::vector<uint8_t> peer6{1, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8};
  // Pads the address with zeros to 4 + 16 bytes before the 2 port bytes are appended.
  peer6.resize(4 + 16, 0);
  peer6.push_back(0x4f);
  peer6.push_back(0x2b);
  WriteSeed(t, "relay_peer6", Selected(16, peer6));
  // A relay table: one IPv4 text, no IPv6 text.
  std::vector<uint8_t> table;
  // One IPv4 entry, zero-padded to kRelayTextEntryBytes, then an IPv6 count of 0.
  PutI32(table, 1);
  std::vector<uint8_t> text(kRelayTextEntryBytes, 0);
  const std::string addr = "203.0.113.9";
  std::copy(addr.begin(), addr.end(), text.begin());
  table.insert(table.end(), text.begin(), text.end());
  PutI32(table, 0);
  WriteSeed(t, "relay_table", Selected(18, table));
  WriteSeed(t, "relay_targets", Selected(17, RelayTargetsPayload()));
  WriteSeed(t, "p2p_handshake",
            Selected(19, Payload(BuildP2PHandshake(id, hello.guid, hello.name, "remote-pass1", 1))));
}

// ---- client_stream: piece size byte, then the stream ----------------------------------------

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  // Concatenates the parts in the order given.
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Ids the target's shared tree gets in a fresh process: the folder 1, its
// files 2 and 3.
constexpr int32_t kFirstFileId = 2;

// Handle 1 opens file 2 and is seeked twice, handle 2 opens file 3, then handle 1 is closed.
// Handle 2 is left open when the stream ends.
std::vector<uint8_t> PlaybackStream() {
  return Join({EncodeOpenVideo({.handle = 1, .fileId = kFirstFileId, .largeBuffer = 1, .chunkSize = 65536}),
               EncodeSeekVideo({.handle = 1, .mode = 1, .position = 1024, .end = 4096}),
               EncodeSeekVideo({.handle = 1, .mode = 0, .position = 0, .end = 8192}),
               EncodeOpenVideo({.handle = 2, .fileId = kFirstFileId + 1, .largeBuffer = 0, .chunkSize = 4096}),
               EncodeCloseVideo({.handle = 1})});
}

void ClientStreamSeeds() {
  const std::string t = "client_stream";
  // The same stream once in a single 9436-byte piece and once byte by byte, so frames also arrive
  // split at every offset.
  WriteSeed(t, "playback", Selected(255, PlaybackStream()));
  WriteSeed(t, "playback_byte_by_byte", Selected(0, PlaybackStream()));
  // The current password matches "old-pass1", which the client_stream target sets before each
  // input, so the request gets past the password check. Pieces are 1 + 3*37 = 112 bytes.
  WriteSeed(
      t, "remote_access",
      Selected(3, EncodeSetRemoteAccess({.currentPassword = "old-pass1", .newPassword = "Better-pass2", .enable = 1})));
  // File id 3 exists in the target's tree and 999 does not, so both outcomes are covered. The
  // target rebuilds its tree before each input.
  WriteSeed(t, "deletes",
            Selected(9, Join({EncodeDeleteResources({.names = {"http://192.168.1.5/video"}}),
                              EncodeDeleteFiles({.ids = {kFirstFileId + 1, 999}})})));
}

// ---- udp_dispatch: datagrams, each u8 sender, u16 length, bytes -----------------------------------

enum Sender : uint8_t { kLanA = 0, kLanB = 1, kRemote = 2, kRelay = 3 };

// Layout is sender, length low byte, length high byte, then the data; 300 bytes gives the length
// bytes 0x2c, 0x01.
void AddDatagram(std::vector<uint8_t>& out, Sender from, const std::vector<uint8_t>& bytes) {
  out.push_back(from);
  out.push_back(static_cast<uint8_t>(bytes.size() & 0xff));
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The UDP path receives the same hello encoding that TCP uses.
std::vector<uint8_t> UdpHelloBytes(const std::string& guid) {
  ClientHello hello;
  hello.guid = guid;
  hello.name = "Headset";
  hello.tagged = true;
  hello.initTag = 1;
  hello.sessionKey = 0xabcdef;
  return EncodeTcpHello(hello);
}

// A session: hello, two stream segments, an acknowledgement, the close.
std::vector<uint8_t> UdpSession(Sender from) {
  std::vector<uint8_t> out;
  // The GUID differs by sender ("guid-0", "guid-1", ...), so two senders form two separate
  // sessions.
  AddDatagram(out, from, BuildClientData(0, UdpHelloBytes("guid-" + std::to_string(from))));
  const std::vector<uint8_t> stream = PlaybackStream();
  // The playback stream is split across segments 1 and 2, so the receiver must join data from two
  // datagrams before a frame is whole.
  const size_t half = stream.size() / 2;
  AddDatagram(out, from, BuildClientData(1, {stream.begin(), stream.begin() + half}));
  AddDatagram(out, from, BuildClientData(2, {stream.begin() + half, stream.end()}));
  const int64_t acks[] = {0, 1};
  AddDatagram(out, from, BuildClientAck(g_iUdp_C2S_Ack, acks));
  AddDatagram(out, from, BuildClientAck(g_iUdp_C2S_AckProbe, acks));
  AddDatagram(out, from, BuildEmptyFrame(g_iUdp_C2S_Close));
  return out;
}

// The UUID the dispatch target installs.
B16 FuzzUuid() {
  // Bytes 1 to 16. These must equal the UUID the dispatch target installs; stored_files' identity
  // seed uses the same bytes.
  B16 uuid;
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<uint8_t>(i + 1);
  return uuid;
}

// Frames are wrapped with the receive key, as they would arrive from a relay.
std::vector<uint8_t> RelayAnswer(uint32_t code, const std::vector<uint8_t>& payload) {
  return WrapRelayDatagram(BuildFrame(code, payload), kRelayReceiveKey);
}

void UdpDispatchSeeds() {
  const std::string t = "udp_dispatch";
  std::vector<uint8_t> probe;
  AddDatagram(probe, kLanA, BuildEmptyFrame(g_iUdp_C2S_Probe));
  WriteSeed(t, "probe", probe);
  WriteSeed(t, "lan_session", UdpSession(kLanA));
  WriteSeed(t, "two_sessions", Join({UdpSession(kLanA), UdpSession(kLanB)}));

  const B16 id = Id16("ABCD1234");
  const B16 uuid = FuzzUuid();
  std::vector<uint8_t> identity(uuid.begin(), uuid.end());
  identity.insert(identity.end(), id.begin(), id.end());
  // A relay assigns the server ID the remote headset then asks for.
  std::vector<uint8_t> remote;
  // The relay assigns the ID first, so the remote headset's handshake that follows asks for an ID
  // the server now holds.
  AddDatagram(remote, kRelay, RelayAnswer(g_iUdp_R2S_AssignId, identity));
  AddDatagram(remote, kRemote, BuildP2PHandshake(id, "guid-remote", "Away", "remote-pass1", 1));
  remote = Join({remote, UdpSession(kRemote)});
  WriteSeed(t, "remote_session", remote);

  // One of each relay answer, ending with a failed register and a rejected ID after the earlier
  // successes.
  std::vector<uint8_t> relay;
  AddDatagram(relay, kRelay, RelayAnswer(g_iUdp_R2S_AssignId, identity));
  AddDatagram(relay, kRelay, RelayAnswer(g_iUdp_R2S_RegisterOk, identity));
  AddDatagram(relay, kRelay, RelayAnswer(g_iUdp_R2S_ProbeOnce, {}));
  AddDatagram(relay, kRelay, RelayAnswer(g_iUdp_R2S_PeerAddress, {0, 0, 0, 0, 198, 51, 100, 7, 0x9c, 0x43}));
  AddDatagram(relay, kRelay, RelayAnswer(g_iUdp_R2S_RegisterFail, {}));
  AddDatagram(relay, kRelay, RelayAnswer(g_iUdp_R2S_IdRejected, identity));
  WriteSeed(t, "relay_answers", relay);
}

// ---- relay_tcp_frames: piece size byte, then the link's bytes -----------------------------------------

std::vector<uint8_t> RelayTable() {
  std::vector<uint8_t> table;
  auto text = [&](const std::string& s) {
    std::vector<uint8_t> entry(kRelayTextEntryBytes, 0);
    std::copy(s.begin(), s.end(), entry.begin());
    table.insert(table.end(), entry.begin(), entry.end());
  };
  // Two IPv4-list entries, one numeric address and one host name, then one IPv6 entry. Each entry
  // is zero-padded to kRelayTextEntryBytes.
  PutI32(table, 2);
  text("203.0.113.9");
  text("relay.example.net");
  PutI32(table, 1);
  text("2001:db8::9");
  return table;
}

void RelayTcpSeeds() {
  const std::string t = "relay_tcp_frames";
  const std::vector<uint8_t> link =
      Join({BuildFrame(g_iTcp_R2S_ServerIdAck, {}), BuildFrame(g_iTcp_R2S_Refresh, {}),
            BuildFrame(g_iTcp_R2S_RelayTable, RelayTable()), BuildFrame(g_iTcp_R2S_Targets, RelayTargetsPayload())});
  // The four frames once in a single 15556-byte piece and once byte by byte.
  WriteSeed(t, "all_frames", Selected(255, link));
  WriteSeed(t, "all_frames_in_small_pieces", Selected(0, link));
}

// ---- stored_files: reader byte, then the file ------------------------------------------------------

std::vector<uint8_t> ListingBlock() {
  // Each file's path is "/srv/shared/" followed by its name; the root below overrides its path and
  // name.
  auto record = [](int32_t id, const char* name, const char* ext, int64_t size, int32_t parent) {
    ListingRecord r;
    r.id = id;
    r.path = std::string("/srv/shared/") + name;
    r.name = name;
    r.ext = ext;
    r.size = size;
    r.parentId = parent;
    return r;
  };
  ListingRecord root = record(1, "", "", 0, kListingRootParentId);
  root.path = "/srv/shared";
  root.name = "shared";
  root.isDir = 1;
  // The children 2 and 3 match the parentId of 1 given to both files.
  root.childIds = {2, 3};
  const ListingRecord a = record(2, "a.mkv", "mkv", 1 << 20, 1);
  const ListingRecord b = record(3, "b.mp4", "mp4", 4096, 1);
  moMemWrite out;
  WriteListing(out, {root, a, b});
  return out.Data();
}

void StoredFileSeeds() {
  const std::string t = "stored_files";
  const std::vector<uint8_t> listing = ListingBlock();
  WriteSeed(t, "listing", Selected(0, listing));
  ListingCacheHeader header;
  header.path = "/srv/shared";
  header.signature = "0123456789abcdef0123456789abcdef";
  header.stamp = {
      .ctime = 1700000000, .atime = 1700000001, .mtime = 1700000002, .size = 4096, .mode = 040755, .entryCount = 2};
  // The header is followed by the listing block. The cache is fed to selectors 1 and 3 and the
  // bare listing to selector 2, so each reader gets its own seed.
  const std::vector<uint8_t> cache = EncodeListingCache(header, listing.data(), static_cast<int32_t>(listing.size()));
  WriteSeed(t, "cache_header", Selected(1, cache));
  WriteSeed(t, "cache_listing", Selected(2, listing));
  WriteSeed(t, "cache_file", Selected(3, cache));
  // uuid.ipdata, then a matching svrid.ipdata: the ID text and its check value.
  const B16 uuid = FuzzUuid();
  // The array is 16 bytes: 8 characters and 8 zeros, all of which go into the file.
  char id[16] = "ABCD1234";
  Md5Digest check{};
  // Derives the check value from the ID and the UUID, so the stored pair passes the reader's
  // check.
  CheckServerId(id, uuid.data(), &check);
  std::vector<uint8_t> identity(uuid.begin(), uuid.end());
  identity.insert(identity.end(), id, id + sizeof id);
  identity.insert(identity.end(), check.begin(), check.end());
  WriteSeed(t, "identity", Selected(4, identity));
  // Unlike RelayTable, this file starts with a single count byte, 2, followed by the zero-padded
  // entries.
  std::vector<uint8_t> table{2};  // netiptable4.ipdata
  for (const char* text : {"203.0.113.9", "198.51.100.1"}) {
    std::vector<uint8_t> entry(kRelayTextEntryBytes, 0);
    std::memcpy(entry.data(), text, std::strlen(text));
    table.insert(table.end(), entry.begin(), entry.end());
  }
  WriteSeed(t, "relay_table", Selected(5, table));
}

}  // namespace

// Exactly one argument, the fuzz folder, is required, otherwise exit 2. Each group writes only its
// own target folder, so the order of the calls does not matter.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: morvane_fuzz_seeds <fuzz folder>\n");
    return 2;
  }
  g_root = argv[1];
  WireMessageSeeds();
  ClientStreamSeeds();
  UdpDispatchSeeds();
  RelayTcpSeeds();
  StoredFileSeeds();
  return 0;
}
