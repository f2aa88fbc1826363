// The UDP side of the remote link, driven pass by pass with chosen times, on
// real loopback sockets standing in for the relays.
#include "net/relay_udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "data_folder.h"
#include "identity.h"
#include "morvane/morvane.h"
#include "net/protocol.h"
#include "net/relay_messages.h"
#include "settings.h"
#include "support/relay_wire.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testing::Bytes;
using testing::CodeOf;
using testing::UnwrapFromServer;
constexpr int64_t kT0 = 1'000'000'000;  // an arbitrary start time, µs
constexpr int64_t kSecond = 1'000'000;
// A fixed UUID, written to memory and to the UUID file in SetUp, so frames can be compared byte
// for byte.
const B16 kUuid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01};

// Copies the text into 16 zero bytes, so shorter texts end zero-padded.
B16 Id(const char* text) {
  B16 b{};
  std::memcpy(b.data(), text, std::strlen(text));
  return b;
}

// Stops at the first NUL or after 16 bytes, so it also reads a full ID with no terminator.
std::string IdString(const char* field) { return std::string(field, strnlen(field, 16)); }

// A UDP socket on 127.0.0.1 (port 0: any).
int BoundUdp(int port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const SockAddr a = MakeSockAddr4(in_addr{htonl(INADDR_LOOPBACK)}, port);
  // Returning -1 on a failed bind lets the probe-port search move past ports already in use.
  if (::bind(fd, &a.sa, SockAddrLength(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SockAddr LocalAddress(int fd) {
  SockAddr a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, &a.sa, &length);
  return a;
}

// Reads a 32-bit value in host order. Offset 8 is the first payload word, just after the 8-byte
// frame header.
int32_t I32At(const Bytes& frame, size_t offset) {
  int32_t v = 0;
  std::memcpy(&v, frame.data() + offset, 4);
  return v;
}

// Every datagram waiting on `fd` (none after `ms` of quiet).
std::vector<Bytes> ReceiveAll(int fd, int ms = 200) {
  std::vector<Bytes> out;
  pollfd p{fd, POLLIN, 0};
  // The first wait lasts `ms`, and after each datagram only 20 ms, so the loop ends soon after a
  // burst.
  while (::poll(&p, 1, ms) > 0) {
    Bytes b(2048);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) break;
    b.resize(static_cast<size_t>(n));
    // Each datagram is unwrapped the way a relay would, so callers see the plain frame.
    out.push_back(UnwrapFromServer(b));
    ms = 20;
  }
  return out;
}

// The UUID then the ID, 16 bytes each: the 32-byte body that the relay answers carry.
Bytes IdentityPayload(const B16& uuid, const B16& id) {
  Bytes p(uuid.begin(), uuid.end());
  p.insert(p.end(), id.begin(), id.end());
  return p;
}

// SetUp writes the fixed UUID, clears the server ID, resets the link and binds a loopback socket
// for the relay plus two server sockets. TearDown undoes all of it and removes the test UUID
// generator. Because SetUp can run again after TearDown, a test can reset the fixture between
// cases.
class RelayUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dataPaths = ReadDataPaths();
    std::memcpy(g_ucServerUuid, kUuid.data(), 16);
    testing::WriteFileBytes(g_dataPaths.uuid, std::string(kUuid.begin(), kUuid.end()));
    std::memset(g_cUdpServerID, 0, 16);
    g_bServerIdValid = false;
    PublishServerID();
    g_relayLink = RelayLinkState{};
    g_relayTrafficAllowed.store(true);
    g_relayKeepAliveWindowEndUs.store(0);
    relayFd_ = BoundUdp();
    relay_ = LocalAddress(relayFd_);
    // Two server sockets with indexes 0 and 1, marked writable, so frames can be queued on either.
    for (int i = 0; i < 2; ++i) {
      UdpSocketState s;
      s.fd = BoundUdp();
      s.index = i;
      s.writable = true;
      sockets_.push_back(std::move(s));
    }
  }
  void TearDown() override {
    for (const UdpSocketState& s : sockets_) ::close(s.fd);
    sockets_.clear();
    ::close(relayFd_);
    g_relayLink = RelayLinkState{};
    g_relayTrafficAllowed.store(false);
    g_relayKeepAliveWindowEndUs.store(0);
    std::memset(g_cUdpServerID, 0, 16);
    g_bServerIdValid = false;
    PublishServerID();
    SetUuidGeneratorForTesting(nullptr);
  }

  // Both times are set 2 s before kT0, so a registration is due at kT0. Socket -1 means the relay
  // has not yet been heard on any socket. The returned reference points into g_relayLink.udp4 and
  // stays valid only until the next entry is added.
  RelayUdpEntry& AddEntry(const SockAddr& addr, int socket = -1) {
    RelayUdpEntry e;
    e.addr = addr;
    e.socket = socket;
    e.lastRegisterSendUs = e.lastHeardUs = kT0 - 2 * kSecond;
    g_relayLink.udp4.push_back(e);
    return g_relayLink.udp4.back();
  }

  // Marks the ID valid, publishes it and saves it, as a relay-confirmed ID would be.
  void GiveId(const char* id) {
    std::memcpy(g_cUdpServerID, Id(id).data(), 16);
    g_bServerIdValid = true;
    PublishServerID();
    ASSERT_TRUE(SaveServerID());
  }

  // The frames queued on socket `i`, taken off its queue.
  std::vector<Bytes> TakeQueued(size_t i) {
    std::vector<Bytes> out;
    // Frames are only queued on the socket state, not sent, and each is unwrapped to its plain
    // frame.
    for (const QueuedDatagram& d : sockets_[i].queue) out.push_back(UnwrapFromServer(d.bytes));
    sockets_[i].queue.clear();
    return out;
  }

  // Hands an already unwrapped answer to the relay code, as if it came in on socket `socket` from
  // relay_'s address.
  void Answer(uint32_t code, const Bytes& payload, int64_t now, size_t socket = 0) {
    relay.OnRelayDatagram(sockets_[socket], relay_, code, payload, peers_, now);
  }

  testing::ScopedTempCwd cwd_;
  RelayUdp relay;
  P2PPeers peers_;
  std::vector<UdpSocketState> sockets_;
  int relayFd_ = -1;
  SockAddr relay_{};
};

TEST_F(RelayUdpTest, RegistrationIsPacedCappedAndGoesOutOfEverySocketUntilTheRelayIsHeard) {
  GiveId("ABCD1234");
  // An entry that has no socket yet.
  AddEntry(relay_);
  const SockAddr other = MakeSockAddr4(in_addr{htonl(0x7f000009)}, 25528);
  // An entry bound to socket 1.
  AddEntry(other, sockets_[1].fd);

  relay.RegistrationPass(sockets_, kT0);
  // The unheard relay through both sockets, the other through its own.
  const std::vector<Bytes> first = TakeQueued(0), second = TakeQueued(1);
  ASSERT_EQ(first.size(), 1u);
  // Socket 1 carries both relays, while socket 0 carries only the unheard one.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(CodeOf(first[0]), g_iUdp_S2R_Register);
  // Mode 0 (the first payload word), our UUID and the confirmed ID.
  EXPECT_EQ(first[0], BuildRelayRegister(0, kUuid, Id("ABCD1234")));
  EXPECT_EQ(g_relayLink.udp4[0].firstRegisterSendUs, kT0);
  // The first send also starts the IPv4 family's silence timing.
  EXPECT_EQ(g_relayLink.health4.probeStartUs, kT0);

  // Not again within the second; then once a second up to ten attempts.
  relay.RegistrationPass(sockets_, kT0 + kSecond - 1);
  EXPECT_TRUE(TakeQueued(0).empty());
  int64_t now = kT0;
  // Attempt 1 went out at kT0. Attempts 2 to 10 follow a second apart, while 11 and 12 are held
  // back, so the count stops at 10.
  for (int attempt = 2; attempt <= 12; ++attempt) {
    now += kSecond;
    for (UdpSocketState& s : sockets_) s.lastRelayKeepAliveUs = now;  // no keep-alive due
    relay.RegistrationPass(sockets_, now);
    EXPECT_EQ(TakeQueued(0).size(), attempt <= 10 ? 1u : 0u) << attempt;
    TakeQueued(1);
  }
  EXPECT_EQ(g_relayLink.udp4[0].attempts, 10);
  // Past ten, only while the keep-alive window is open and one is due.
  g_relayKeepAliveWindowEndUs.store(now + 60 * kSecond);
  now += kSecond;
  // A zero last keep-alive time makes a keep-alive due now, so one more registration goes out
  // despite the cap.
  sockets_[0].lastRelayKeepAliveUs = 0;
  relay.RegistrationPass(sockets_, now);
  EXPECT_EQ(TakeQueued(0).size(), 1u);

  // A registered relay is left alone; with the host's settings not yet
  // applied nothing goes out at all.
  g_relayLink.udp4[0].state = 1;
  g_relayLink.udp4[1].state = 1;
  relay.RegistrationPass(sockets_, now + 2 * kSecond);
  EXPECT_TRUE(TakeQueued(0).empty());
  // Unregistered again, but now held back by the traffic switch.
  g_relayLink.udp4[0].state = 0;
  g_relayTrafficAllowed.store(false);
  relay.RegistrationPass(sockets_, now + 3 * kSecond);
  EXPECT_TRUE(TakeQueued(0).empty());
}

TEST_F(RelayUdpTest, WithoutAnIdMode1GoesToTheLastHeardRelayOnlyAfterARefusalAndTenQuietSeconds) {
  std::memcpy(g_cUdpServerID, Id("HELD").data(), 16);  // bytes held, not valid
  RelayUdpEntry& refused = AddEntry(relay_, sockets_[0].fd);
  // State 2 marks a relay that refused. It was heard 3 s before kT0, the most recent of the three
  // entries.
  refused.state = 2;
  refused.lastHeardUs = kT0 - 3 * kSecond;
  const SockAddr quietAddr = MakeSockAddr4(in_addr{htonl(0x7f000009)}, 25528);
  RelayUdpEntry& quiet = AddEntry(quietAddr, sockets_[1].fd);
  quiet.lastHeardUs = kT0 - 4 * kSecond;
  quiet.firstRegisterSendUs = kT0 - 5 * kSecond;  // not yet 10 s
  const SockAddr goneAddr = MakeSockAddr4(in_addr{htonl(0x7f00000a)}, 25528);
  AddEntry(goneAddr, 999).lastHeardUs = kT0 - 10 * kSecond;  // its socket no longer exists

  // Runs one pass and collects the first payload word, the mode, of every queued frame, socket 0
  // first.
  auto modes = [&](int64_t now) {
    relay.RegistrationPass(sockets_, now);
    std::vector<int32_t> out;
    for (size_t i = 0; i < sockets_.size(); ++i) {
      for (const Bytes& f : TakeQueued(i)) out.push_back(I32At(f, 8));
    }
    return out;
  };
  // The refused relay (socket 0) first, then the quiet one and the one
  // whose socket went (out of both sockets).
  EXPECT_EQ(modes(kT0), (std::vector<int32_t>{0, 0, 0, 0}));
  // The entry whose socket vanished falls back to having none.
  EXPECT_EQ(g_relayLink.udp4[2].socket, -1);
  // The quiet relay's first registration now lies 11 s back, past 10 s. The refused relay on
  // socket 0 then gets mode 1, while the other three frames stay mode 0.
  g_relayLink.udp4[1].firstRegisterSendUs = kT0 - 11 * kSecond;
  EXPECT_EQ(modes(kT0 + 2 * kSecond), (std::vector<int32_t>{1, 0, 0, 0}));
}

TEST_F(RelayUdpTest, RelayAnswersChangeStateProbesAndIdentity) {
  const B16 other = {9, 9, 9};
  struct Case {
    const char* what;
    const char* ourId;  // nullptr: none yet
    uint32_t code;
    Bytes payload;
    int32_t state;
    int32_t probes;
    const char* idAfter;  // the confirmed ID afterwards
  } cases[] = {
      {"assigned to a server without ID", nullptr, g_iUdp_R2S_AssignId, IdentityPayload(kUuid, Id("NEW12345")), 1, 4,
       "NEW12345"},
      {"assigned by the other code", nullptr, g_iUdp_R2S_AssignIdAlt, IdentityPayload(kUuid, Id("NEW12345")), 1, 4,
       "NEW12345"},
      {"assigned ID too short", nullptr, g_iUdp_R2S_AssignId, IdentityPayload(kUuid, Id("ABC")), 2, 4, ""},
      {"assigned ID empty", nullptr, g_iUdp_R2S_AssignId, IdentityPayload(kUuid, Id("")), 2, 4, ""},
      {"assigned to another UUID", nullptr, g_iUdp_R2S_AssignId, IdentityPayload(other, Id("NEW12345")), 2, 4, ""},
      {"a different ID is refused, ours kept", "OLD12345", g_iUdp_R2S_AssignId, IdentityPayload(kUuid, Id("NEW12345")),
       2, 4, "OLD12345"},
      {"our own ID confirmed", "OLD12345", g_iUdp_R2S_AssignId, IdentityPayload(kUuid, Id("OLD12345")), 1, 4,
       "OLD12345"},
      {"registered", "OLD12345", g_iUdp_R2S_RegisterOk, IdentityPayload(kUuid, Id("OLD12345")), 1, 4, "OLD12345"},
      {"registered under another ID", "OLD12345", g_iUdp_R2S_RegisterOk, IdentityPayload(kUuid, Id("XYZ12345")), 2, 0,
       "OLD12345"},
      {"registered without an ID", nullptr, g_iUdp_R2S_RegisterOk, IdentityPayload(kUuid, Id("")), 2, 0, ""},
      {"registration short", "OLD12345", g_iUdp_R2S_RegisterOk, Bytes(31), 0, 0, "OLD12345"},
      {"registration failed", "OLD12345", g_iUdp_R2S_RegisterFail, {}, 2, 4, "OLD12345"},
      {"one more probe", "OLD12345", g_iUdp_R2S_ProbeOnce, {}, 0, -1, "OLD12345"},
      {"reserved", "OLD12345", g_iUdp_R2S_Reserved, {}, 0, 0, "OLD12345"},
  };
  // TearDown then SetUp gives each case a fresh link, ID and UUID. Removing the ID file keeps an
  // earlier case's ID from loading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ::unlink(g_dataPaths.serverId.c_str());
    if (c.ourId != nullptr) GiveId(c.ourId);
    AddEntry(relay_);
    // A nonzero silence count shows whether the answer reset the family's health.
    g_relayLink.health4.silenceCount = 1;
    // The settings version is expected to change only when an ID is adopted.
    const uint64_t version = g_settingsVersion.load();
    // In the table, state 1 is registered, 2 refused and 0 unchanged. A probes value of 4 means
    // four probe rounds are pending, and -1 means one probe of the second mode.
    Answer(c.code, c.payload, kT0);

    const RelayUdpEntry& e = g_relayLink.udp4[0];
    EXPECT_EQ(e.state, c.state);
    EXPECT_EQ(e.probesPending, c.probes);
    EXPECT_EQ(e.socket, sockets_[0].fd);  // learned from the answer
    EXPECT_EQ(e.lastHeardUs, kT0);
    // GetServerID gives the confirmed ID, which is empty while none is valid.
    char confirmed[16] = {};
    GetServerID(confirmed, 16);
    EXPECT_EQ(IdString(confirmed), c.idAfter);
    // A success resets the family's health (silence may be judged again).
    EXPECT_EQ(g_relayLink.health4.silenceCount, c.state == 1 ? 0 : 1);
    // Only a server without an ID that receives an accepted ID adopts it.
    const bool adopted = c.ourId == nullptr && c.state == 1;
    EXPECT_EQ(g_settingsVersion.load() != version, adopted);
    if (adopted) {
      EXPECT_TRUE(g_bServerIdValid);
      // Saved, bound to our UUID: a restart loads it.
      std::memset(g_cUdpServerID, 0, 16);
      g_bServerIdValid = false;
      LoadServerID();
      EXPECT_EQ(IdString(g_cUdpServerID), "NEW12345");
    }
  }
}

TEST_F(RelayUdpTest, ARejectedIdGivesTheServerANewUuidAndNoId) {
  GiveId("OLD12345");
  AddEntry(relay_, sockets_[0].fd).state = 1;
  // Every new UUID is sixteen 0x5a bytes, so the replacement can be checked.
  SetUuidGeneratorForTesting([](uint8_t out[16]) { std::memset(out, 0x5a, 16); });

  // Not exactly 32 bytes, another ID, another UUID: ignored.
  Bytes longer = IdentityPayload(kUuid, Id("OLD12345"));
  longer.push_back(0);
  // 33 bytes is refused on length alone.
  Answer(g_iUdp_R2S_IdRejected, longer, kT0);
  Answer(g_iUdp_R2S_IdRejected, IdentityPayload(kUuid, Id("XYZ12345")), kT0);
  Answer(g_iUdp_R2S_IdRejected, IdentityPayload(B16{1}, Id("OLD12345")), kT0);
  EXPECT_TRUE(g_bServerIdValid);
  EXPECT_EQ(g_relayLink.udp4[0].state, 1);

  // Only our UUID with our ID, in exactly 32 bytes, clears the ID, writes a new UUID file and
  // deletes the saved ID.
  Answer(g_iUdp_R2S_IdRejected, IdentityPayload(kUuid, Id("OLD12345")), kT0);
  EXPECT_FALSE(g_bServerIdValid);
  EXPECT_EQ(IdString(g_cUdpServerID), "");
  EXPECT_EQ(testing::ReadFileBytes(g_dataPaths.uuid), std::string(16, '\x5a'));
  EXPECT_FALSE(testing::FileExists(g_dataPaths.serverId));
  // Registration starts over, with the new UUID.
  EXPECT_EQ(g_relayLink.udp4[0].state, 0);
  // The next pass registers in mode 0 with the new UUID and an empty ID.
  relay.RegistrationPass(sockets_, NowMicros());
  const std::vector<Bytes> sent = TakeQueued(0);
  ASSERT_EQ(sent.size(), 1u);
  B16 fresh;
  fresh.fill(0x5a);
  EXPECT_EQ(sent[0], BuildRelayRegister(0, fresh, B16{}));
}

TEST_F(RelayUdpTest, APeerAddressOfTheRelaysFamilyMakesAP2PPeerOnTheReceivingSocket) {
  AddEntry(relay_);
  // Family flag 1 arriving from an IPv4 relay creates no peer.
  Bytes wrongFamily = {1, 0, 0, 0, 203, 0, 113, 7, 0x1f, 0x40};
  Answer(g_iUdp_R2S_PeerAddress, wrongFamily, kT0, 1);
  EXPECT_TRUE(peers_.peers().empty());
  Bytes peer = {0, 0, 0, 0, 203, 0, 113, 7, 0x1f, 0x40};
  Answer(g_iUdp_R2S_PeerAddress, peer, kT0, 1);
  ASSERT_EQ(peers_.peers().size(), 1u);
  EXPECT_EQ(AddressText(peers_.peers()[0].addr), "203.0.113.7");
  EXPECT_EQ(SockAddrPort(peers_.peers()[0].addr), 8000);
  // The peer is tied to the socket the answer came in on.
  EXPECT_EQ(peers_.peers()[0].socket, sockets_[1].fd);
  // A datagram from an address that is no relay changes nothing.
  peers_ = P2PPeers{};
  relay.OnRelayDatagram(sockets_[0], LocalAddress(sockets_[0].fd), g_iUdp_R2S_PeerAddress, peer, peers_, kT0);
  EXPECT_TRUE(peers_.peers().empty());
}

TEST_F(RelayUdpTest, PortProbesGoToTheProbePortsFourThenOneMore) {
  // Six consecutive free ports stand for the relay's probe ports.
  std::vector<int> probeFds;
  int base = 0;
  // Steps of 97 from 41000 look for six consecutive bindable ports. A partial run is closed and
  // the search goes on.
  for (int candidate = 41000; candidate < 60000 && probeFds.empty(); candidate += 97) {
    for (int j = 0; j < 6; ++j) {
      const int fd = BoundUdp(candidate + j);
      if (fd < 0) break;
      probeFds.push_back(fd);
    }
    if (probeFds.size() == 6) {
      base = candidate;
    } else {
      for (int fd : probeFds) ::close(fd);
      probeFds.clear();
    }
  }
  ASSERT_EQ(probeFds.size(), 6u);
  const int savedBase = g_netParams.relayProbeBasePort.load();
  // Probes go to relayProbeBasePort and the ports after it; the old value is restored at the end.
  g_netParams.relayProbeBasePort.store(base);
  GiveId("ABCD1234");
  AddEntry(relay_, sockets_[0].fd);
  // RegisterOk leaves four probe rounds pending.
  Answer(g_iUdp_R2S_RegisterOk, IdentityPayload(kUuid, Id("ABCD1234")), kT0);

  // probe sequence and mode seen on each of the six ports
  auto collect = [&] {
    // Each probe carries the ID at offset 8, a sequence at 24 and a mode at 28.
    std::vector<std::vector<std::pair<int32_t, int32_t>>> seen(6);
    for (int j = 0; j < 6; ++j) {
      for (const Bytes& f : ReceiveAll(probeFds[j], 50)) {
        EXPECT_EQ(CodeOf(f), g_iUdp_S2R_PortProbe);
        EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "ABCD1234");
        seen[j].emplace_back(I32At(f, 24), I32At(f, 28));
      }
    }
    return seen;
  };
  int32_t lastSequence = 0;
  for (int round = 0; round < 5; ++round) {
    // Rounds 0 to 3 each send one mode-1 probe to each of the first three ports, with rising
    // sequences. Round 4 sends nothing.
    EXPECT_EQ(relay.ProbesPendingOn(sockets_[0].fd), round < 4);
    relay.PortProbes(sockets_, AF_INET);
    const auto seen = collect();
    for (int j = 0; j < 6; ++j) {
      if (round < 4 && j < 3) {
        ASSERT_EQ(seen[j].size(), 1u) << round << " " << j;
        EXPECT_EQ(seen[j][0].second, 1);
        EXPECT_GT(seen[j][0].first, lastSequence);
      } else {
        EXPECT_TRUE(seen[j].empty()) << round << " " << j;
      }
    }
    if (round < 4) lastSequence = seen[0][0].first;
  }
  // "Probe once": one probe of the second mode to the three ports above.
  Answer(g_iUdp_R2S_ProbeOnce, {}, kT0);
  relay.PortProbes(sockets_, AF_INET);
  const auto seen = collect();
  for (int j = 0; j < 6; ++j) {
    ASSERT_EQ(seen[j].size(), j < 3 ? 0u : 1u) << j;
    if (j >= 3) {
      EXPECT_EQ(seen[j][0].second, 2);
    }
  }
  EXPECT_EQ(g_relayLink.udp4[0].probesPending, 0);
  g_netParams.relayProbeBasePort.store(savedBase);
  for (int fd : probeFds) ::close(fd);
}

TEST_F(RelayUdpTest, KeepAlivesWhileTheWindowIsOpenWithAnIdAndRemoteOn) {
  AddEntry(relay_);
  // Keep-alives arrive at relay_, since that is the only entry's address.
  auto keepAlives = [&] { return ReceiveAll(relayFd_, 50); };
  // No ID yet: the time is taken, nothing is sent.
  g_relayKeepAliveWindowEndUs.store(kT0 + 60 * kSecond);
  // With no ID the time is still recorded, which pushes back the next keep-alive.
  relay.KeepAlive(sockets_[1], true, kT0);
  EXPECT_TRUE(keepAlives().empty());
  EXPECT_EQ(sockets_[1].lastRelayKeepAliveUs, kT0);

  GiveId("ABCD1234");
  relay.KeepAlive(sockets_[1], true, kT0 + kSecond);  // not yet 2 s
  EXPECT_TRUE(keepAlives().empty());
  relay.KeepAlive(sockets_[1], true, kT0 + 3 * kSecond);
  const std::vector<Bytes> got = keepAlives();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(CodeOf(got[0]), g_iUdp_S2R_KeepAlive);
  int64_t sentAt = 0;
  // The 8-byte send time sits at offset 8, the socket index at 16 and the ID at 20.
  std::memcpy(&sentAt, got[0].data() + 8, 8);
  EXPECT_EQ(sentAt, kT0 + 3 * kSecond);
  EXPECT_EQ(I32At(got[0], 16), 1);  // the socket's index
  EXPECT_EQ(std::string(got[0].begin() + 20, got[0].begin() + 28), "ABCD1234");

  relay.KeepAlive(sockets_[1], false, kT0 + 6 * kSecond);  // remote off
  EXPECT_TRUE(keepAlives().empty());
  relay.KeepAlive(sockets_[1], true, kT0 + 61 * kSecond);  // window closed
  EXPECT_TRUE(keepAlives().empty());
}

TEST_F(RelayUdpTest, SilentRelaysAreReportedOnceUntilTheHealthResets) {
  GiveId("ABCD1234");
  AddEntry(relay_);
  relay.RegistrationPass(sockets_, kT0);  // starts the timing
  // Silence counts only past 5 s: at exactly 5 s nothing is reported, 1 µs later IPv4 is, and at 9
  // s it is not reported again.
  EXPECT_TRUE(relay.SilentFamilies(false, kT0 + 5 * kSecond).empty());
  EXPECT_EQ(relay.SilentFamilies(false, kT0 + 5 * kSecond + 1), std::vector<int>{AF_INET});
  EXPECT_TRUE(relay.SilentFamilies(false, kT0 + 9 * kSecond).empty());
  // The rebuild forgets the first send and backdates the last one by kRelayRegisterDueAtOnceUs, so
  // a registration is due at once.
  relay.AfterSilenceRebuild(AF_INET, sockets_, kT0 + 9 * kSecond);
  EXPECT_EQ(g_relayLink.udp4[0].firstRegisterSendUs, -1);
  EXPECT_EQ(g_relayLink.udp4[0].lastRegisterSendUs, kT0 + 9 * kSecond - kRelayRegisterDueAtOnceUs);

  // A refresh resets only a health record older than 300 s; a soft reset
  // always, keeping the entries' sockets.
  g_relayLink.udp4[0].socket = sockets_[0].fd;
  // A reset at kT0 is only 10 s old at the refresh, far below 300 s, so silenceCount stays 1.
  g_relayLink.health4.lastResetUs = kT0;
  relay.Refresh(kT0 + 10 * kSecond);
  EXPECT_EQ(g_relayLink.health4.silenceCount, 1);
  relay.SoftReset(sockets_, kT0 + 10 * kSecond);
  EXPECT_EQ(g_relayLink.health4.silenceCount, 0);
  EXPECT_EQ(g_relayLink.udp4[0].socket, sockets_[0].fd);

  // Any datagram received while the timing runs means the network works.
  relay.RegistrationPass(sockets_, kT0 + 11 * kSecond);
  relay.NoteReceive(AF_INET);
  EXPECT_TRUE(relay.SilentFamilies(false, kT0 + 30 * kSecond).empty());
}

}  // namespace
}  // namespace morvane
