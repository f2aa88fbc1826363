// The TCP worker and the video reader on real sockets, inside the private
// network of netns_main.cpp: a plain socket client speaks the device
// protocol to the SDK's listener on a LAN address and checks what comes back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "morvane/morvane.h"
#include "net/limits.h"
#include "net/messages.h"
#include "net/session.h"
#include "resources.h"
#include "support/poll_for.h"
#include "support/running_sdk.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
// Ports of their own, so connections these tests leave in TIME_WAIT never
// meet the lifecycle tests' use of the default ports in one process.
constexpr int kPort = 24330;
// The first LAN address of the private network (netns_main.cpp); the SDK
// listens on each usable address, not on loopback.
constexpr const char* kServerAddress = "10.77.0.1";
constexpr int64_t kMiB = 1048576;

struct Message {
  uint32_t code = 0;
  Bytes payload;  // after the response code
  int64_t handle = 0, offset = 0;
  int32_t length = 0;  // video data bytes
};

// A minimal headset: blocking socket with poll-based time-outs.
class RawClient {
 public:
  // `source`: the local address to connect from (empty: any).
  explicit RawClient(const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kServerAddress, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const Bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  void Hello(const std::string& guid, bool tagged = false, int32_t tag = 1, uint32_t key = 1) {
    Send(EncodeTcpHello({.guid = guid, .name = "Quest 3", .tagged = tagged, .initTag = tag, .sessionKey = key}));
  }
  // The next whole server message, or nothing when the time-out passes or
  // the server closed (closed() tells which).
  std::optional<Message> Next(int timeoutMs = 10000) {
    while (true) {
      if (auto m = Take(); m.has_value()) return m;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
      uint8_t chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }
  // Skips resource lists and banned notices.
  std::optional<Message> NextVideo(int timeoutMs = 10000) {
    while (auto m = Next(timeoutMs)) {
      if (m->code == g_iRsp_VideoData) return m;
    }
    return std::nullopt;
  }
  // Every message that arrives within `ms`.
  std::vector<Message> During(int ms) {
    std::vector<Message> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto m = Next(static_cast<int>(left.count()));
      if (!m.has_value()) break;
      out.push_back(std::move(*m));
    }
    return out;
  }
  bool closed() const { return closed_; }
  // True when the server closes the connection within the time-out.
  // Whether the server has closed the connection by now (does not wait).
  bool ClosedNow() {
    if (!closed_) {
      pollfd p{fd_, POLLIN, 0};
      uint8_t byte;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd_, &byte, 1, MSG_PEEK) <= 0) closed_ = true;
    }
    return closed_;
  }
  bool ClosedByServer() {
    while (Next(5000).has_value()) {
    }
    return closed_;
  }

 private:
  std::optional<Message> Take() {
    if (buffer_.size() < 8) return std::nullopt;
    uint32_t tag = 0;
    int32_t length = 0;
    std::memcpy(&tag, buffer_.data(), 4);
    std::memcpy(&length, buffer_.data() + 4, 4);
    size_t header = 8;
    if (tag == kTagServerStreamCompressed) {
      int32_t zipped = 0;
      if (buffer_.size() < 12) return std::nullopt;
      std::memcpy(&zipped, buffer_.data() + 8, 4);
      if (buffer_.size() < 12 + static_cast<size_t>(zipped)) return std::nullopt;
      Message m;
      m.code = g_iRsp_ResourceList;  // only the list is sent compressed
      buffer_.erase(buffer_.begin(), buffer_.begin() + 12 + zipped);
      return m;
    }
    EXPECT_EQ(tag, kTagServerStream);
    if (buffer_.size() < header + static_cast<size_t>(length)) return std::nullopt;
    Message m;
    std::memcpy(&m.code, buffer_.data() + 8, 4);
    m.payload.assign(buffer_.begin() + 12, buffer_.begin() + 8 + length);
    if (m.code == g_iRsp_VideoData) {
      std::memcpy(&m.handle, buffer_.data() + 16, 8);
      std::memcpy(&m.offset, buffer_.data() + 24, 8);
      std::memcpy(&m.length, buffer_.data() + 32, 4);
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + 8 + length);
    return m;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  Bytes buffer_;
};

using testing::PollFor;

// The SDK with its TCP and video threads running and one shared folder.
class HeadsetTcpTest : public testing::RunningSdk {
 protected:
  void SetUp() override {
    WritePattern("share/movie.mkv", 2 * kMiB + kMiB / 2);
    WritePattern("share/small.mp4", 1000);
    tree_.File("share/gone.mkv", 10);
    ASSERT_EQ(::mkfifo(tree_.Path("share/pipe.mkv").c_str(), 0600), 0);
    Start({kPort, kPort + 1, 16008}, "", kTcp | kVideo);
  }
  void WriteBytes(const std::string& relative, size_t n) { WritePattern(relative, n); }
  // A tagged client past its hello and the resource list.
  std::unique_ptr<RawClient> Connect(const std::string& guid = "quest") {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->connected());
    c->Hello(guid, true);
    auto list = c->Next();
    EXPECT_TRUE(list.has_value() && list->code == g_iRsp_ResourceList);
    return c;
  }
  static ClientSession* Session(const std::string& guid) {
    MutexLock lock(g_sessionMutex);
    for (const SessionPtr& s : g_sessions.tcp) {
      if (s->IsConnected() && s->guid == guid) return s.get();
    }
    return nullptr;
  }
};

TEST_F(HeadsetTcpTest, AFileArrivesInWholeChunksInOrder) {
  auto c = Connect();
  c->Send(EncodeOpenVideo({.handle = 7, .fileId = Id("share/movie.mkv"), .chunkSize = kMiB}));
  const std::vector<std::pair<int64_t, int32_t>> expected = {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB / 2}};
  for (const auto& [offset, length] : expected) {
    auto m = c->NextVideo();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->handle, 7);
    EXPECT_EQ(m->offset, offset);
    ASSERT_EQ(m->length, length);
    for (int32_t i = 0; i < length; i += 4099) {
      const int64_t at = offset + i;
      ASSERT_EQ(m->payload[24 + i], PatternAt(at)) << at;
    }
  }
  EXPECT_FALSE(c->NextVideo(300).has_value());  // the end of the file sends nothing more
  EXPECT_NE(Session("quest"), nullptr);
  char name[64];
  GetDeviceName("quest", name, sizeof name);
  EXPECT_EQ(std::string(name), "Quest 3 IP:10.77.0.1");
}

TEST_F(HeadsetTcpTest, TheWindowAndSeeksDecideWhatIsRead) {
  auto c = Connect();
  const int32_t id = Id("share/movie.mkv");
  // Opened and given a window that ends at 0 in one segment: nothing is sent.
  Bytes openClosed = EncodeOpenVideo({.handle = 1, .fileId = id});
  const Bytes endAtZero = EncodeSeekVideo({.handle = 1, .mode = 1, .position = 0, .end = 0});
  openClosed.insert(openClosed.end(), endAtZero.begin(), endAtZero.end());
  c->Send(openClosed);
  EXPECT_FALSE(c->NextVideo(300).has_value());

  c->Send(EncodeSeekVideo({.handle = 1, .mode = 1, .position = 100, .end = 10 * kMiB}));
  auto m = c->NextVideo();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->offset, 100);  // data from the seek target on

  c->Send(EncodeSeekVideo({.handle = 1, .mode = 1, .position = 50 * kMiB, .end = 60 * kMiB}));  // past the end
  while (auto late = c->NextVideo(300)) EXPECT_LT(late->offset, 50 * kMiB);

  c->Send(EncodeSeekVideo({.handle = 1, .mode = 1, .position = 2 * kMiB, .end = 10 * kMiB}));  // back
  m = c->NextVideo();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->offset, 2 * kMiB);
  EXPECT_EQ(m->length, kMiB / 2);

  // Close and reopen the same handle: a fresh read from the start.
  c->Send(EncodeCloseVideo({.handle = 1}));
  c->Send(EncodeOpenVideo({.handle = 1, .fileId = Id("share/small.mp4")}));
  m = c->NextVideo();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->offset, 0);
  EXPECT_EQ(m->length, 1000);
}

TEST_F(HeadsetTcpTest, FilesThatCannotBePlayedAnswerTheFailureMessage) {
  auto c = Connect();
  ASSERT_EQ(::unlink(tree_.Path("share/gone.mkv").c_str()), 0);  // deleted after the scan
  const std::pair<const char*, int32_t> cases[] = {
      {"deleted after the scan", Id("share/gone.mkv")},
      {"a FIFO named like a video", Id("share/pipe.mkv")},
      {"an id of no file", 987654},
  };
  int64_t handle = 20;
  for (const auto& [name, id] : cases) {
    c->Send(EncodeOpenVideo({.handle = handle, .fileId = id}));
    auto m = c->NextVideo();
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ(m->handle, handle) << name;
    EXPECT_EQ(m->length, 0) << name;
    EXPECT_EQ(m->offset, 0) << name;
    ++handle;
  }
  // The reader is not stuck: a real file still plays.
  c->Send(EncodeOpenVideo({.handle = 99, .fileId = Id("share/small.mp4")}));
  auto m = c->NextVideo();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->length, 1000);
}

TEST_F(HeadsetTcpTest, BrokenPeersAreDropped) {
  RawClient garbage;
  garbage.Send(Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n'});
  EXPECT_TRUE(garbage.ClosedByServer());

  auto big = Connect("big");
  Bytes frame;
  PutU32(frame, kTagClientStream);
  PutU32(frame, kMaxStreamFrameLength + 1);
  big->Send(frame);
  EXPECT_TRUE(big->ClosedByServer());
  EXPECT_TRUE(IsDisconnected("big"));

  // A legacy hello with its first request in the same segment: the request
  // is served in the same pass, and the plain list comes first.
  RawClient legacy;
  Bytes both = EncodeTcpHello({.guid = "legacy", .name = "old"});
  const Bytes open = EncodeOpenVideo({.handle = 3, .fileId = Id("share/small.mp4")});
  both.insert(both.end(), open.begin(), open.end());
  legacy.Send(both);
  auto list = legacy.Next();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->code, g_iRsp_ResourceList);
  EXPECT_FALSE(list->payload.empty());  // plain, not compressed
  auto m = legacy.NextVideo();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->length, 1000);
}

TEST_F(HeadsetTcpTest, IdleConnectionsFromOneHostLockNobodyElseOut) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>("10.77.0.1"));
  auto stillOpen = [&] { return std::count_if(idle.begin(), idle.end(), [](auto& c) { return !c->ClosedNow(); }); };
  EXPECT_TRUE(PollFor([&] { return stillOpen() <= static_cast<long>(kMaxPendingPerAddress); }));

  RawClient other("10.77.0.2");
  other.Hello("other", true);
  auto m = other.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->code, g_iRsp_ResourceList);
}

TEST_F(HeadsetTcpTest, AClientThatStopsReadingPinsBoundedMemory) {
  WriteBytes("share/long.mkv", 120 * kMiB);
  Rescan();

  auto c = Connect("slow");
  for (int64_t h = 0; h < 4; ++h) {
    c->Send(EncodeOpenVideo({.handle = h, .fileId = Id("share/long.mkv"), .largeBuffer = 1}));
    c->Send(EncodeSeekVideo({.handle = h, .mode = 0, .end = int64_t{1} << 62}));
  }
  // A request flood beyond the cap is refused, not stored.
  for (int64_t h = 100; h < 400; ++h) c->Send(EncodeOpenVideo({.handle = h, .fileId = 987654}));
  ClientSession* s = Session("slow");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(PollFor([&] { return s->queuedChunks.load() >= kMaxQueuedChunksPerSession; }));
  ::usleep(300000);  // the reader had every chance to read further
  EXPECT_LE(s->queuedChunks.load(), kMaxQueuedChunksPerSession);
  MutexLock lock(s->requestMutex);
  EXPECT_LE(s->requests.size(), kMaxVideoRequestsPerSession);
  for (const VideoRequestPtr& r : s->requests) {
    MutexLock rl(r->mutex);
    EXPECT_LE(r->outgoing.size(), kMaxQueuedChunksPerRequest);
  }
}

TEST_F(HeadsetTcpTest, BannedHeadsetsGetTheNoticeAndNothingElse) {
  auto c = Connect("banned");
  BanDevice("banned", true);
  c->Send(EncodeOpenVideo({.handle = 1, .fileId = Id("share/small.mp4")}));
  const std::vector<Message> seen = c->During(4500);
  ASSERT_GE(seen.size(), 2u);  // one notice every 2 s
  for (const Message& m : seen) EXPECT_EQ(m.code, g_iRsp_Banned);

  c.reset();
  RawClient again;
  again.Hello("banned", true, 2, 1);
  auto m = again.Next(3000);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->code, g_iRsp_Banned);  // no list: straight to the notice
  EXPECT_TRUE(IsBanned("banned"));

  BanDevice("banned", false);
  RawClient lifted;
  lifted.Hello("banned", true, 3, 1);
  m = lifted.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->code, g_iRsp_ResourceList);
}

}  // namespace
}  // namespace morvane
