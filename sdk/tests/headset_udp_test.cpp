// The UDP worker and the video reader on real sockets, inside the private
// network of netns_main.cpp: a plain UDP client speaks the reliable session
// protocol to the SDK's socket on a LAN address, and a listener on the
// client port hears the announce.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "morvane/morvane.h"
#include "net/limits.h"
#include "net/messages.h"
#include "net/relay_messages.h"
#include "net/session.h"
#include "net/udp_messages.h"
#include "resources.h"
#include "support/poll_for.h"
#include "support/running_sdk.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::PollFor;
constexpr int kTcpPort = 25330;
constexpr int kUdpPort = 25331;
constexpr int kClientPort = 26008;
constexpr const char* kServerAddress = "10.77.0.1";
constexpr int64_t kMiB = 1048576;

SockAddr Address(const char* text, int port) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return MakeSockAddr4(a, port);
}

struct Datagram {
  uint32_t code = 0;
  Bytes payload;
};

// A headset over UDP: sends segments of its stream, acknowledges and
// reassembles the server's, and collects whole server messages.
class UdpHeadset {
 public:
  explicit UdpHeadset(const char* source = "10.77.0.2") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const SockAddr local = Address(source, 0);
    EXPECT_EQ(::bind(fd_, &local.sa, SockAddrLength(local)), 0);
    server_ = Address(kServerAddress, kUdpPort);
  }
  ~UdpHeadset() { ::close(fd_); }

  void SendFrame(const Bytes& frame) {
    ::sendto(fd_, frame.data(), frame.size(), 0, &server_.sa, SockAddrLength(server_));
  }
  void Hello(const std::string& guid, int32_t tag = 1, uint32_t key = 1, int64_t sequence = 0) {
    SendFrame(BuildClientData(
        sequence, EncodeTcpHello({.guid = guid, .name = "Quest", .tagged = true, .initTag = tag, .sessionKey = key})));
    next_ = sequence + 1;
  }
  // One request as the next segment of the client stream.
  void Request(const Bytes& frame) { SendFrame(BuildClientData(next_++, frame)); }

  // Receives for up to `ms`, acknowledging data; true when a datagram came.
  bool Pump(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    uint8_t buffer[8192];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      Take(Bytes(buffer, buffer + n));
    }
    if (!acks_.empty()) {
      SendFrame(BuildClientAck(g_iUdp_C2S_Ack, acks_));
      acks_.clear();
    }
    return true;
  }
  // Pumps until `done` holds or `seconds` pass.
  template <typename F>
  bool Until(F done, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Pump(20);
    }
    return true;
  }

  // Whole server messages (response code and fields); compressed lists
  // are inflated.
  std::vector<Bytes> messages;
  std::vector<Datagram> others;     // datagrams other than data segments
  std::map<int64_t, int> dataSeen;  // sequence -> times received
  bool acknowledge = true;
  std::set<int64_t> dropOnce;  // sequences to ignore the first time

 private:
  void Take(const Bytes& d) {
    uint32_t code = 0;
    std::memcpy(&code, d.data(), 4);
    if (code != g_iUdp_S2C_Data) {
      others.push_back({code, Bytes(d.begin() + 8, d.end())});
      return;
    }
    int64_t sequence = 0;
    int32_t length = 0;
    std::memcpy(&sequence, d.data() + 8, 8);
    std::memcpy(&length, d.data() + 16, 4);
    if (dropOnce.erase(sequence) != 0) return;
    ++dataSeen[sequence];
    if (acknowledge) acks_.push_back(sequence);
    if (sequence < expected_) return;
    held_[sequence] = Bytes(d.begin() + 8 + 36, d.end());
    while (held_.count(expected_) != 0) {
      stream_.insert(stream_.end(), held_[expected_].begin(), held_[expected_].end());
      held_.erase(expected_++);
    }
    Parse();
  }
  void Parse() {
    while (stream_.size() >= 8) {
      uint32_t tag = 0;
      int32_t length = 0;
      std::memcpy(&tag, stream_.data(), 4);
      std::memcpy(&length, stream_.data() + 4, 4);
      if (tag == kTagServerStreamCompressed) {
        int32_t zipped = 0;
        if (stream_.size() < 12) return;
        std::memcpy(&zipped, stream_.data() + 8, 4);
        if (stream_.size() < 12 + static_cast<size_t>(zipped)) return;
        Bytes plain(static_cast<size_t>(length));
        uLongf plainLength = plain.size();
        EXPECT_EQ(uncompress(plain.data(), &plainLength, stream_.data() + 12, static_cast<uLong>(zipped)), Z_OK);
        messages.push_back(std::move(plain));
        stream_.erase(stream_.begin(), stream_.begin() + 12 + zipped);
        continue;
      }
      if (stream_.size() < 8 + static_cast<size_t>(length)) return;
      messages.emplace_back(stream_.begin() + 8, stream_.begin() + 8 + length);
      stream_.erase(stream_.begin(), stream_.begin() + 8 + length);
    }
  }

  int fd_ = -1;
  SockAddr server_{};
  int64_t next_ = 0;
  int64_t expected_ = 0;
  std::vector<int64_t> acks_;
  std::map<int64_t, Bytes> held_;
  Bytes stream_;
};

uint32_t CodeOf(const Bytes& message) {
  uint32_t code = 0;
  std::memcpy(&code, message.data(), 4);
  return code;
}

class HeadsetUdpTest : public testing::RunningSdk {
 protected:
  void SetUp() override {
    data_ = WritePattern("share/movie.mkv", 2 * kMiB + kMiB / 2);
    Start({kTcpPort, kUdpPort, kClientPort}, "Secret-123", kUdp | kTcp | kVideo);
  }

  Bytes data_;
};

// Concatenated data of the chunk messages of `handle`, checked in order.
Bytes VideoBytes(const std::vector<Bytes>& messages, int64_t handle) {
  Bytes out;
  for (const Bytes& m : messages) {
    if (CodeOf(m) != g_iRsp_VideoData) continue;
    int64_t h = 0, offset = 0;
    int32_t n = 0;
    std::memcpy(&h, m.data() + 8, 8);
    std::memcpy(&offset, m.data() + 16, 8);
    std::memcpy(&n, m.data() + 24, 4);
    if (h != handle) continue;
    EXPECT_EQ(offset, static_cast<int64_t>(out.size()));
    out.insert(out.end(), m.begin() + 28, m.begin() + 28 + n);
  }
  return out;
}

TEST_F(HeadsetUdpTest, ASessionDeliversTheListAndAWholeFile) {
  UdpHeadset h;
  h.Hello("udp-quest");
  ASSERT_TRUE(h.Until([&] { return !h.messages.empty(); }));
  EXPECT_EQ(CodeOf(h.messages[0]), g_iRsp_ResourceList);
  h.Request(EncodeOpenVideo({.handle = 5, .fileId = Id("share/movie.mkv")}));
  ASSERT_TRUE(h.Until([&] { return VideoBytes(h.messages, 5).size() >= data_.size(); }, 30));
  EXPECT_EQ(VideoBytes(h.messages, 5), data_);

  // Quiet for more than 2 s: the server keeps the session alive.
  h.others.clear();
  const auto quietSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.Until([&] {
    return std::any_of(h.others.begin(), h.others.end(),
                       [](const Datagram& d) { return d.code == g_iUdp_S2C_KeepAlive; });
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - quietSince, std::chrono::milliseconds(1500));

  // The same headset over TCP too is one device.
  char name[64];
  GetDeviceName("udp-quest", name, sizeof name);
  EXPECT_EQ(std::string(name), "Quest IP:10.77.0.2");
  EXPECT_EQ(GetAllDeviceGuid(nullptr, 0), 1 + 10);

  // An empty close ends the session; one with a payload is ignored.
  h.SendFrame(BuildFrame(g_iUdp_C2S_Close, Bytes{1}));
  h.Pump(100);
  EXPECT_FALSE(IsDisconnected("udp-quest"));
  h.SendFrame(BuildFrame(g_iUdp_C2S_Close, {}));
  EXPECT_TRUE(PollFor([] { return IsDisconnected("udp-quest"); }));
}

// Sessions on one socket share its output queue: while the first headset
// streams, the others stream too, none waits for it to finish.
TEST_F(HeadsetUdpTest, SessionsOnOneSocketStreamSideBySide) {
  constexpr int kHeadsets = 4;
  std::vector<std::unique_ptr<UdpHeadset>> headsets;
  for (int i = 0; i < kHeadsets; ++i) {
    headsets.push_back(std::make_unique<UdpHeadset>());
    headsets.back()->Hello("side-by-side-" + std::to_string(i));
  }
  for (auto& h : headsets) ASSERT_TRUE(h->Until([&] { return !h->messages.empty(); }));
  for (auto& h : headsets)
    h->Request(EncodeOpenVideo({.handle = 9, .fileId = Id("share/movie.mkv"), .largeBuffer = 1}));
  auto received = [](UdpHeadset& h) { return VideoBytes(h.messages, 9).size(); };
  // Pumps every headset in turn until the first has its whole file.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto firstDone = [&] {
    return std::any_of(headsets.begin(), headsets.end(), [&](auto& h) { return received(*h) >= data_.size(); });
  };
  while (!firstDone()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    for (auto& h : headsets) h->Pump(5);
  }
  for (int i = 0; i < kHeadsets; ++i) EXPECT_GE(received(*headsets[i]), data_.size() / 4) << "headset " << i;
}

TEST_F(HeadsetUdpTest, LostSegmentsAreSentAgainAndDuplicatesDeliveredOnce) {
  UdpHeadset h;
  h.dropOnce = {0, 2, 3};  // the first list segments go missing once
  h.Hello("lossy");
  ASSERT_TRUE(h.Until([&] { return !h.messages.empty(); }, 15));
  EXPECT_EQ(CodeOf(h.messages[0]), g_iRsp_ResourceList);
  EXPECT_EQ(h.dataSeen[0], 1);  // seen once after the resend

  // The client's own stream out of order and duplicated: handled once, in
  // order (an open, then the seek that moves its window).
  const Bytes open = EncodeOpenVideo({.handle = 1, .fileId = Id("share/movie.mkv")});
  const Bytes end = EncodeSeekVideo({.handle = 1, .mode = 1, .position = 2 * kMiB, .end = 10 * kMiB});
  h.SendFrame(BuildClientData(2, end));
  h.SendFrame(BuildClientData(1, open));
  h.SendFrame(BuildClientData(1, open));
  auto firstChunk = [&]() -> std::optional<int64_t> {
    for (const Bytes& m : h.messages) {
      if (CodeOf(m) != g_iRsp_VideoData) continue;
      int64_t offset = 0;
      std::memcpy(&offset, m.data() + 16, 8);
      return offset;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(h.Until([&] { return firstChunk().has_value(); }, 15));
  EXPECT_EQ(*firstChunk(), 2 * kMiB);  // the seek came after the open
  ClientSession* s = nullptr;
  {
    MutexLock lock(g_sessionMutex);
    for (const SessionPtr& p : g_sessions.udp) {
      if (p->guid == "lossy") s = p.get();
    }
  }
  ASSERT_NE(s, nullptr);
  MutexLock lock(s->requestMutex);
  EXPECT_EQ(s->requests.size(), 1u);
}

TEST_F(HeadsetUdpTest, AHelloThatNeverAcknowledgesGetsFewSegments) {
  UdpHeadset h;
  h.acknowledge = false;
  h.Hello("spoofed");
  h.Until([] { return false; }, 1);  // well before the first resend
  EXPECT_GT(h.dataSeen.size(), 0u);
  EXPECT_LE(h.dataSeen.size(), kMaxUnconfirmedInFlight);
}

TEST_F(HeadsetUdpTest, AProbeFloodDoesNotStarveASession) {
  UdpHeadset h;
  h.Hello("busy");
  ASSERT_TRUE(h.Until([&] { return !h.messages.empty(); }));
  h.Request(EncodeOpenVideo({.handle = 2, .fileId = Id("share/movie.mkv")}));
  UdpHeadset flood("10.77.0.1");
  std::atomic<bool> flooding{true};
  std::thread prober([&] {
    while (flooding.load()) flood.SendFrame(BuildFrame(g_iUdp_C2S_Probe, {}));
  });
  const bool done = h.Until([&] { return VideoBytes(h.messages, 2).size() >= data_.size(); }, 60);
  flooding.store(false);
  prober.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(VideoBytes(h.messages, 2), data_);
}

TEST_F(HeadsetUdpTest, P2PHandshakesAreAnsweredWithTheirResult) {
  struct Case {
    const char* name;
    const char* source;
    const char* serverId;
    const char* password;
    int32_t result;
  };
  // The server has no ID yet (no relay assigned one): an empty ID matches.
  const Case cases[] = {
      {"the right password", "10.77.0.2", "", "Secret-123", 0},
      {"a wrong password", "10.77.0.1", "", "guess", 4},
      {"another server", "169.254.10.1", "OTHER", "Secret-123", 3},
  };
  for (const Case& c : cases) {
    UdpHeadset h(c.source);
    B16 id{};
    std::memcpy(id.data(), c.serverId, std::strlen(c.serverId));
    h.SendFrame(BuildP2PHandshake(id, "remote", "Quest", c.password, 1));
    const Datagram* reply = nullptr;
    ASSERT_TRUE(h.Until([&] {
      for (const Datagram& d : h.others) {
        if (d.code == g_iUdp_S2C_P2PHandShake) reply = &d;
      }
      return reply != nullptr;
    })) << c.name;
    int32_t state = 0, result = 0;
    std::memcpy(&state, reply->payload.data() + 16, 4);
    std::memcpy(&result, reply->payload.data() + 20, 4);
    EXPECT_EQ(state, 2) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
}

TEST_F(HeadsetUdpTest, HelloShapes) {
  // The largest legal hello: a 4096-byte segment.
  UdpHeadset big;
  const std::string guid(4096 - 4 - 8 - 8 - 5 - 8, 'g');
  big.Hello(guid);
  ASSERT_TRUE(big.Until([&] { return !big.messages.empty(); }));
  EXPECT_FALSE(IsDisconnected(guid.c_str()));

  // A malformed hello from a bound session's address answers the closed notice.
  UdpHeadset h("10.77.0.1");
  h.Hello("shape", 5, 9);
  ASSERT_TRUE(h.Until([&] { return !h.messages.empty(); }));
  Bytes bad = EncodeTcpHello({.guid = "shape", .name = "Quest"});  // no tag and key
  h.SendFrame(BuildClientData(7, bad));
  ASSERT_TRUE(h.Until([&] {
    return std::any_of(h.others.begin(), h.others.end(),
                       [](const Datagram& d) { return d.code == g_iUdp_S2C_SessionClosed; });
  }));
}

TEST_F(HeadsetUdpTest, TheAnnounceIsBroadcastAndAProbeMakesATarget) {
  const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const SockAddr any = MakeSockAddr4(in_addr{htonl(INADDR_ANY)}, kClientPort);
  ASSERT_EQ(::bind(listener, &any.sa, SockAddrLength(any)), 0);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  uint8_t buffer[4096];
  const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
  ::close(listener);
  ASSERT_GT(n, 8);
  uint32_t code = 0;
  std::memcpy(&code, buffer, 4);
  EXPECT_EQ(code, g_iUdp_S2C_Announce);
  Bytes record(buffer + 8, buffer + n);
  ScrambleAnnounce(record, kAnnounceKey);
  WireReader in(record);
  uint32_t tag = 0, version = 0;
  std::string name, password;
  ASSERT_TRUE(in.U32(tag) && in.U32(version) && in.String(name) && in.String(password));
  EXPECT_EQ(tag, kTagServerAnnounce);
  EXPECT_EQ(name, "NAS");
  EXPECT_EQ(password.rfind("3d0t6873", 0), 0u);  // never the password itself
  Md5Digest proof1, proof2;
  AnnounceProofs("Secret-123", proof1, proof2);
  EXPECT_TRUE(std::equal(proof2.begin(), proof2.end(), record.end() - 16));
  EXPECT_TRUE(std::equal(proof1.begin(), proof1.end(), record.end() - 32));

  // A probe: the reply, then the announce sent to the prober itself.
  UdpHeadset h;
  h.SendFrame(BuildFrame(g_iUdp_C2S_Probe, {}));
  auto has = [&](uint32_t c) {
    return std::any_of(h.others.begin(), h.others.end(), [&](const Datagram& d) { return d.code == c; });
  };
  ASSERT_TRUE(h.Until([&] { return has(g_iUdp_S2C_ProbeReply) && has(g_iUdp_S2C_Announce); }, 10));
}

}  // namespace
}  // namespace morvane
