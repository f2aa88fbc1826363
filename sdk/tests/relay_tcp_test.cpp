// The TCP side of the remote link: the relays' frames, and the links to a
// relay listening on loopback.
#include "net/relay_tcp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data_folder.h"
#include "identity.h"
#include "net/messages.h"
#include "net/protocol.h"
#include "net/relay_udp.h"
#include "net/self_ip.h"
#include "settings.h"
#include "support/poll_for.h"
#include "support/relay_wire.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::PutU32;
// Microseconds in one second; every time given to the parser and the links is in µs.
constexpr int64_t kSecond = 1'000'000;

// Builds a relay-table frame. For the first list, then the second, it writes a 32-bit count
// followed by one zero-padded 128-byte entry per text. A text of 128 bytes or more is cut to 128
// bytes with no terminator.
Bytes Table(const std::vector<std::string>& v4, const std::vector<std::string>& v6) {
  Bytes p;
  for (const auto* list : {&v4, &v6}) {
    PutU32(p, static_cast<uint32_t>(list->size()));
    for (const std::string& text : *list) {
      Bytes entry(128, 0);
      std::memcpy(entry.data(), text.data(), std::min<size_t>(text.size(), 128));
      p.insert(p.end(), entry.begin(), entry.end());
    }
  }
  return Frame(g_iTcp_R2S_RelayTable, p);
}

// Keeps the first n bytes of b, standing for a frame that has only partly arrived.
Bytes Prefix(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// IPv4 targets (address text, port), scrambled as a relay sends them.
Bytes Targets(const std::vector<std::pair<std::string, uint16_t>>& v4, uint32_t tag = kTagRelayTargets) {
  Bytes p;
  PutU32(p, tag);
  PutU32(p, static_cast<uint32_t>(v4.size()));
  for (const auto& [text, port] : v4) {
    in_addr a{};
    ::inet_pton(AF_INET, text.c_str(), &a);
    // inet_pton already leaves the address in network order, and the port is put in the same
    // order, high byte first.
    const uint16_t networkPort = htons(port);
    p.insert(p.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
    p.insert(p.end(), reinterpret_cast<const uint8_t*>(&networkPort),
             reinterpret_cast<const uint8_t*>(&networkPort) + 2);
  }
  // A closing zero word after the entries.
  PutU32(p, 0);
  // Scrambles every byte with the 16-byte key, the tag included. A wrong tag therefore only shows
  // once the receiver has unscrambled.
  for (size_t i = 0; i < p.size(); ++i) p[i] ^= kRelayTargetsKey[i % 16];
  return Frame(g_iTcp_R2S_Targets, p);
}

// SetUp clears the relay link, the text lists and the pending targets, taking g_relayTextMutex as
// the code under test does, then allows relay traffic. TearDown blocks traffic again and clears
// the keep-alive window and the published server ID, so no test inherits another's state.
class RelayTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dataPaths = ReadDataPaths();
    g_relayLink = RelayLinkState{};
    {
      MutexLock lock(g_relayTextMutex);
      g_relayTexts = RelayTextLists{};
      g_pendingAnnounceTargets.clear();
    }
    g_relayTrafficAllowed.store(true);
  }
  void TearDown() override {
    g_relayLink = RelayLinkState{};
    g_relayTrafficAllowed.store(false);
    g_relayKeepAliveWindowEndUs.store(0);
    std::memset(g_cUdpServerID, 0, 16);
    PublishServerID();
  }

  // Members are built before SetUp runs, so ReadDataPaths in SetUp already runs inside the
  // temporary working directory.
  testing::ScopedTempCwd cwd_;
};

TEST_F(RelayTcpTest, FramesAreHandledWholeAndAnythingMalformedEndsTheLink) {
  struct Case {
    const char* what;
    Bytes input;
    bool keeps;
    size_t left;  // bytes left waiting
  } cases[] = {
      {"acknowledgement", Frame(g_iTcp_R2S_ServerIdAck, {}), true, 0},
      {"acknowledgement with a payload", Frame(g_iTcp_R2S_ServerIdAck, {0}), false, 0},
      {"refresh with a payload", Frame(g_iTcp_R2S_Refresh, {1, 2}), false, 0},
      {"unknown code", Frame(0x8002, {}), false, 0},
      {"part of a header", Prefix(Frame(g_iTcp_R2S_Refresh, {}), 7), true, 7},
      {"part of a table", Prefix(Table({"10.9.0.1"}, {}), 100), true, 100},
      {"a length above the largest table, before any of it came", Bytes{0x03, 0x80, 0, 0, 0x01, 0, 0x02, 0}, false, 0},
      {"a table of 512 addresses", Table(std::vector<std::string>(512, "10.9.0.1"), {}), false, 0},
      {"a table cut short inside", Frame(g_iTcp_R2S_RelayTable, {1, 0, 0, 0, '1'}), false, 0},
      {"targets with the wrong tag", Targets({{"10.9.0.2", 16008}}, 0x12345678), false, 0},
  };
  // Each case gets a fresh link and time 0. A kept link must leave an incomplete header or table
  // buffered whole, and the leftover size is checked only in that case.
  for (const Case& c : cases) {
    RelayTcpLink link;
    link.input = c.input;
    EXPECT_EQ(ParseRelayFrames(link, 0), c.keeps) << c.what;
    if (c.keeps) {
      EXPECT_EQ(link.input.size(), c.left) << c.what;
    }
  }

  // Several frames at once: each handled, in order.
  RelayTcpLink link;
  // The acknowledgement confirms whatever counter was last reported, so 7 here becomes the
  // acknowledged counter.
  link.reportedCounter = 7;
  const uint64_t refreshes = g_relayRefreshCounter.load();
  link.input = Frame(g_iTcp_R2S_ServerIdAck, {});
  const Bytes refresh = Frame(g_iTcp_R2S_Refresh, {});
  link.input.insert(link.input.end(), refresh.begin(), refresh.end());
  // Both frames sit in one buffer at 100 s. Each is handled in turn and the buffer ends empty.
  ASSERT_TRUE(ParseRelayFrames(link, 100 * kSecond));
  EXPECT_EQ(link.acknowledgedCounter, 7u);
  EXPECT_EQ(g_relayRefreshCounter.load(), refreshes + 1);
  // Handling these frames at 100 s leaves the keep-alive window ending at 160 s, 60 s later.
  EXPECT_EQ(g_relayKeepAliveWindowEndUs.load(), 160 * kSecond);
  EXPECT_TRUE(link.input.empty());
}

TEST_F(RelayTcpTest, NewRelayAddressesAreKeptInTheTablesAndBecomeTargets) {
  const uint64_t before = g_providedRelayCounter.load();
  RelayTcpLink link;
  // The duplicate and the empty text are dropped, leaving two new IPv4 addresses and one IPv6. The
  // whole table raises the provision counter only once.
  link.input = Table({"10.9.0.1", "10.9.0.1", "", "10.9.0.2"}, {"fd00::9"});
  ASSERT_TRUE(ParseRelayFrames(link, 0));
  EXPECT_EQ(g_providedRelayCounter.load(), before + 1);
  {
    MutexLock lock(g_relayTextMutex);
    EXPECT_EQ(g_relayTexts.provided4.size(), 2u);
    EXPECT_EQ(g_relayTexts.pending4.size(), 2u);
    EXPECT_EQ(g_relayTexts.pending6.size(), 1u);
  }
  const std::string file = testing::ReadFileBytes(g_dataPaths.netTable4);
  // The IPv4 file holds two NUL-padded 128-byte entries, 256 bytes in all; the IPv6 file holds
  // one.
  ASSERT_EQ(file.size(), 256u);
  EXPECT_STREQ(file.data(), "10.9.0.1");
  EXPECT_STREQ(file.data() + 128, "10.9.0.2");
  EXPECT_EQ(testing::ReadFileBytes(g_dataPaths.netTable6).size(), 128u);
  ASSERT_EQ(g_relayLink.tcpTargets4.size(), 2u);
  // New addresses become TCP targets on the configured relay TCP port, and reconnect4 is set so
  // the IPv4 links are made again.
  EXPECT_EQ(SockAddrPort(g_relayLink.tcpTargets4[0]), g_netParams.relayTcpPort.load());
  EXPECT_TRUE(g_relayLink.reconnect4);
  // Loaded as they were saved.
  std::vector<RelayText> loaded;
  // Reading the 256-byte file back gives the same texts in the same order.
  ASSERT_TRUE(LoadRelayTableFile(g_dataPaths.netTable4, 256, loaded));
  EXPECT_EQ(RelayTextString(loaded[1]), "10.9.0.2");

  // Nothing new: nothing moves. A relay cannot grow the lists past 511.
  link.input = Table({"10.9.0.2"}, {});
  // A table with only a known address leaves the provision counter where it was.
  ASSERT_TRUE(ParseRelayFrames(link, 0));
  EXPECT_EQ(g_providedRelayCounter.load(), before + 1);
  // Three tables of 300 texts, with 250 distinct texts each (i % 250), offer 750 new addresses.
  // Each table stays under the 512 entries the parser refuses, so only the cap stops the list from
  // growing.
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back("10.8." + std::to_string(batch) + "." + std::to_string(i % 250));
    link.input = Table(texts, {});
    ASSERT_TRUE(ParseRelayFrames(link, 0));
  }
  MutexLock lock(g_relayTextMutex);
  EXPECT_EQ(g_relayTexts.provided4.size(), kMaxProvidedRelayTexts);
}

TEST_F(RelayTcpTest, TargetsWaitForTheUdpWorker) {
  const uint64_t before = g_announceTargetCounter.load();
  RelayTcpLink link;
  link.input = Targets({{"10.9.0.2", 16008}, {"10.9.0.3", 7000}});
  ASSERT_TRUE(ParseRelayFrames(link, 0));
  // The counter rises once per targets frame, not once per address.
  EXPECT_EQ(g_announceTargetCounter.load(), before + 1);
  MutexLock lock(g_relayTextMutex);
  // Both targets are queued under g_relayTextMutex, in frame order and with their own ports, for
  // the UDP worker to take.
  ASSERT_EQ(g_pendingAnnounceTargets.size(), 2u);
  EXPECT_EQ(AddressText(g_pendingAnnounceTargets[1]), "10.9.0.3");
  EXPECT_EQ(SockAddrPort(g_pendingAnnounceTargets[1]), 7000);
}

// A relay on loopback: a listener, and the connections it accepted.
class LoopbackRelay {
 public:
  LoopbackRelay() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const SockAddr a = MakeSockAddr4(in_addr{htonl(INADDR_LOOPBACK)}, 0);
    ::bind(listener_, &a.sa, SockAddrLength(a));
    ::listen(listener_, 8);
    socklen_t length = sizeof address_;
    ::getsockname(listener_, &address_.sa, &length);
  }
  ~LoopbackRelay() {
    if (link_ != -1) ::close(link_);
    ::close(listener_);
  }
  const SockAddr& address() const { return address_; }
  // Returns false at once when no connection is waiting, since poll uses a zero timeout. A new
  // connection replaces the previous one and clears what it had received.
  bool Accept() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (link_ != -1) ::close(link_);
    // The accepted socket is non-blocking, so Read can drain it until EAGAIN.
    link_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    received_.clear();
    return link_ != -1;
  }
  // Reads what arrived; false once the server closed the link.
  bool Read() {
    uint8_t buffer[4096];
    while (true) {
      const ssize_t n = ::recv(link_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received_.insert(received_.end(), buffer, buffer + n);
        continue;
      }
      // recv returning 0 means the server closed the link. EAGAIN means everything that arrived
      // has been drained and the link is still open.
      return n < 0 && errno == EAGAIN;
    }
  }
  // MSG_NOSIGNAL keeps a send on a link the server has already closed from raising SIGPIPE.
  void Send(const Bytes& b) { ::send(link_, b.data(), b.size(), MSG_NOSIGNAL); }
  // The codes of the frames received, in order.
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> out;
    // Walks the frames by their 8-byte header, a 4-byte code then a 4-byte length, both in host
    // order. A frame whose header has arrived is listed even if its payload has not.
    for (size_t at = 0; at + 8 <= received_.size();) {
      uint32_t code = 0, length = 0;
      std::memcpy(&code, received_.data() + at, 4);
      std::memcpy(&length, received_.data() + at + 4, 4);
      out.push_back(code);
      at += 8 + length;
    }
    return out;
  }
  const Bytes& received() const { return received_; }

 private:
  int listener_ = -1;
  int link_ = -1;
  SockAddr address_{};
  Bytes received_;
};

// Adds a loopback relay and the TCP worker's relay part, driven one pass at a time with chosen
// times.
class RelayTcpLinkTest : public RelayTcpTest {
 protected:
  // One pass of the TCP worker's relay part at `now`.
  void Pass(int64_t now) {
    // The poll list is rebuilt on every pass from the links' current state.
    polls_.clear();
    tcp_.Prepare(polls_, now);
    ::poll(polls_.data(), polls_.size(), 20);
    tcp_.HandleIo(polls_, 0, stop_, now);
  }
  // Passes at `now` until `done` holds (at most 5 s).
  template <typename F>
  bool PassUntil(int64_t now, F done) {
    // Every pass uses the same `now`, so while waiting only real socket traffic moves on, never
    // the clock.
    return testing::PollFor(
        [&] {
          Pass(now);
          return done();
        },
        5);
  }

  LoopbackRelay relay_;
  RelayTcp tcp_;
  std::vector<pollfd> polls_;
  std::atomic<bool> stop_{false};
};

TEST_F(RelayTcpLinkTest, ALinkAnnouncesReportsTheIdUntilAcknowledgedAndComesBackAfterAFault) {
  g_relayLink.tcpTargets4 = {relay_.address()};
  // The record is set before any link exists, and the first frame on a new link is expected to
  // carry it.
  tcp_.SetRecord(Bytes{1, 2, 3, 4});
  const uint64_t connections = g_relayConnectionCounter.load();

  // Held until the host applied its settings.
  int64_t now = 10 * kSecond;
  g_relayLink.reconnect4 = true;
  // With relay traffic disallowed, no link is made even though reconnect4 is set.
  g_relayTrafficAllowed.store(false);
  Pass(now);
  EXPECT_TRUE(tcp_.links().empty());
  g_relayTrafficAllowed.store(true);

  ASSERT_TRUE(PassUntil(now, [&] { return relay_.Accept(); }));
  ASSERT_TRUE(PassUntil(now, [&] { return relay_.Read() && !relay_.Codes().empty(); }));
  EXPECT_EQ(relay_.Codes(), std::vector<uint32_t>{g_iTcp_S2R_Announce});
  // The announce carries the relay's address as the server sees it, here the loopback port the
  // kernel chose.
  EXPECT_EQ(relay_.received(), BuildRelayTcpAnnounce(Bytes{1, 2, 3, 4}, relay_.address()));
  EXPECT_EQ(g_relayConnectionCounter.load(), connections + 1);
  // Linking opens the keep-alive window kRelayKeepAliveWindowUs past the connection time.
  EXPECT_EQ(g_relayKeepAliveWindowEndUs.load(), now + kRelayKeepAliveWindowUs);

  // A confirmed ID is reported every 2 s until the relay acknowledges it.
  std::memcpy(g_cUdpServerID, "ABCD1234", 8);
  PublishServerID();
  ASSERT_TRUE(PassUntil(now, [&] { return relay_.Read() && relay_.Codes().size() == 2; }));
  // The ID's 8 bytes end 8 bytes before the end of what arrived, followed by the rest of the
  // 16-byte field.
  EXPECT_EQ(std::string(relay_.received().end() - 16, relay_.received().end() - 8), "ABCD1234");
  // One second later nothing is repeated, and Codes() still counts two frames.
  Pass(now + kSecond);
  relay_.Read();
  EXPECT_EQ(relay_.Codes().size(), 2u);
  // Two seconds after the first report a second one goes out, the third frame in all.
  now += 2 * kSecond;
  ASSERT_TRUE(PassUntil(now, [&] { return relay_.Read() && relay_.Codes().size() == 3; }));
  relay_.Send(Frame(g_iTcp_R2S_ServerIdAck, {}));
  // The acknowledgement sets the link's acknowledged counter. After that, even 10 s later, nothing
  // more is reported.
  ASSERT_TRUE(PassUntil(now, [&] { return tcp_.links()[0].acknowledgedCounter != 0; }));
  Pass(now + 10 * kSecond);
  relay_.Read();
  EXPECT_EQ(relay_.Codes().size(), 3u);

  // A frame of no known kind ends the link; the next round links again.
  relay_.Send(Frame(0x9999, {}));
  // Read turns false once the server has closed its end after the unknown frame.
  ASSERT_TRUE(PassUntil(now, [&] { return !relay_.Read(); }));
  // Twenty seconds on, the next round links again and starts with a fresh announce.
  now += 20 * kSecond;
  ASSERT_TRUE(PassUntil(now, [&] { return relay_.Accept(); }));
  ASSERT_TRUE(PassUntil(now, [&] { return relay_.Read() && !relay_.Codes().empty(); }));
  EXPECT_EQ(relay_.Codes()[0], g_iTcp_S2R_Announce);

  // A new record goes to the linked relays; at stop the links close.
  tcp_.SetRecord(Bytes{5, 6});
  // SetRecord sends the new record over the open link, so at least a second frame arrives.
  ASSERT_TRUE(PassUntil(now, [&] { return relay_.Read() && relay_.Codes().size() >= 2; }));
  // After CloseAll the relay sees the link closed within 5 s.
  tcp_.CloseAll();
  EXPECT_TRUE(testing::PollFor([&] { return !relay_.Read(); }, 5));
}

}  // namespace
}  // namespace morvane
