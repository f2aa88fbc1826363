// The session layer without the network: a session on one end of a socket
// pair, fed client stream bytes, with what it queues read back from its
// output. Covers the request handlers, the chunk selection of Refill, the
// output queue and hello binding.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file_delete.h"
#include "file_ids.h"
#include "lifecycle.h"
#include "morvane/morvane.h"
#include "net/limits.h"
#include "net/session_io.h"
#include "net/tcp_pending.h"
#include "resources.h"
#include "settings.h"
#include "support/scan_fixture.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TempTree;

// A connected session whose socket is one end of a socket pair.
SessionPtr MakeSession(const std::string& guid = "g") {
  // The peer end is closed at once, because the tests read what the session queues straight from
  // tcpOutput and never from the socket.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  auto s = std::make_shared<ClientSession>();
  s->guid = guid;
  s->tagged = 1;
  s->tcpSocket.store(fds[0]);
  return s;
}

// Gather does not consume anything, so each call returns every byte still waiting, including bytes
// seen by earlier calls. QueuedOffsets relies on this when it returns {200, 500} after an earlier
// {200}.
Bytes Output(const ClientSession& s) {
  iovec iov[256];
  const int n = s.tcpOutput.Gather(iov, 256, s.tcpOutput.Waiting());
  Bytes out;
  for (int i = 0; i < n; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    out.insert(out.end(), p, p + iov[i].iov_len);
  }
  return out;
}

bool Feed(ClientSession& s, const Bytes& bytes) {
  s.received.insert(s.received.end(), bytes.begin(), bytes.end());
  // Returns the parser's verdict. The tests expect false only for streams the parser rejects
  // outright; split or ignored frames still return true.
  return ParseClientStream(s);
}

std::vector<VideoRequestPtr> Requests(ClientSession& s) {
  // The list is copied under requestMutex so callers can inspect the requests afterwards without
  // holding the lock.
  MutexLock lock(s.requestMutex);
  return s.requests;
}

class SessionRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearResourceLists();
    // Deletable, modifiable-from-VR, the password and the delete callback are process-wide
    // settings that other tests change, so each test starts them from known values.
    SetDeletable(false);
    SetModifiableFromVR(true);
    SetPassword("");
    SetDeleteResourceCallBack(nullptr);
  }
  void TearDown() override {
    ClearResourceLists();
    DestroyAllSessions();
    SetDeletable(false);
    SetPassword("");
  }
  // A shared folder holding a.mkv (3 bytes) and an id for a file outside it.
  void Share() {
    tree_.File("share/a.mkv", 3);
    tree_.File("share/sub/b.mkv", 3);
    tree_.File("outside.mkv", 3);
    // Only "share" is registered. outside.mkv sits next to it, which makes outside_ a real file id
    // that lies outside anything shared.
    AddFileFolderResource(tree_.Path("share").c_str());
    inside_ = FileIdOf(tree_.Path("share/a.mkv"));
    folder_ = FileIdOf(tree_.Path("share/sub"));
    outside_ = FileIdOf(tree_.Path("outside.mkv"));
  }
  TempTree tree_;
  int32_t inside_ = 0, folder_ = 0, outside_ = 0;
};

TEST_F(SessionRequestsTest, DeleteFilesOnlyWhenDeletableAndOnlyInsideWhatIsShared) {
  Share();
  SessionPtr s = MakeSession();
  const uint64_t before = g_resourceVersion.load();
  // With deletion off, the request is parsed but deletes nothing and leaves the version unchanged.
  ASSERT_TRUE(Feed(*s, EncodeDeleteFiles({.ids = {inside_}})));
  EXPECT_TRUE(std::filesystem::exists(tree_.Path("share/a.mkv")));
  EXPECT_EQ(g_resourceVersion.load(), before);

  SetDeletable(true);
  // Ids outside the share, 0 and -5 are skipped. The shared file and the shared folder are both
  // removed, the version rises once for the whole request, and deletedPaths keeps the request's
  // order.
  ASSERT_TRUE(Feed(*s, EncodeDeleteFiles({.ids = {outside_, inside_, folder_, 0, -5}})));
  EXPECT_TRUE(std::filesystem::exists(tree_.Path("outside.mkv")));
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("share/a.mkv")));
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("share/sub")));
  EXPECT_EQ(g_resourceVersion.load(), before + 1);
  MutexLock lock(g_resourceMutex);
  EXPECT_EQ(g_resources.deletedPaths, (std::vector<std::string>{tree_.Path("share/a.mkv"), tree_.Path("share/sub")}));
}

TEST_F(SessionRequestsTest, AHugeCountDoesNothing) {
  Share();
  SetDeletable(true);
  SessionPtr s = MakeSession();
  Bytes payload;
  PutU32(payload, g_iReq_DeleteFiles);
  // The count claims INT32_MAX ids while the frame carries only one. The request is dropped whole
  // instead of acting on the one id that is present.
  PutI32(payload, INT32_MAX);
  PutI32(payload, inside_);
  ASSERT_TRUE(Feed(*s, EncodeClientStreamFrame(payload)));
  EXPECT_TRUE(std::filesystem::exists(tree_.Path("share/a.mkv")));
}

TEST(FileDeleteTest, LinksAreRemovedNeverFollowed) {
  TempTree t;
  t.File("keep/precious.mkv", 5);
  t.File("victim/inner/deep/file.mkv", 5);
  t.Link("victim/to-folder", t.Path("keep"));
  t.Link("victim/inner/to-file", t.Path("keep/precious.mkv"));
  t.Link("link-root", t.Path("keep"));

  // Symlinks inside the tree are removed as links, and a link given as the root is removed itself.
  // Their targets under "keep" survive. A missing path returns false.
  EXPECT_TRUE(DeleteTreeNoFollow(t.Path("victim")));
  EXPECT_FALSE(std::filesystem::exists(t.Path("victim")));
  EXPECT_TRUE(DeleteTreeNoFollow(t.Path("link-root")));
  EXPECT_FALSE(std::filesystem::is_symlink(t.Path("link-root")));
  EXPECT_TRUE(std::filesystem::exists(t.Path("keep/precious.mkv")));
  EXPECT_FALSE(DeleteTreeNoFollow(t.Path("missing")));
}

TEST_F(SessionRequestsTest, DeleteResourcesRemovesUrlsAndReportsThem) {
  // Static because the callback is a lambda with no captures, so it can reach this vector only if
  // it is not a local.
  static std::vector<std::pair<int, int>> deleted;
  deleted.clear();
  SetDeleteResourceCallBack([](int kind, int id) { deleted.emplace_back(kind, id); });
  const int a = AddHttpResource("http://a");
  AddHttpResource("http://b");
  SessionPtr s = MakeSession();
  ASSERT_TRUE(Feed(*s, EncodeDeleteResources({.names = {"http://a"}})));
  EXPECT_TRUE(deleted.empty());  // not deletable

  SetDeletable(true);
  const uint64_t before = g_resourceVersion.load();
  ASSERT_TRUE(Feed(*s, EncodeDeleteResources({.names = {"", "http://a", "http://missing"}})));
  EXPECT_EQ(deleted, (std::vector<std::pair<int, int>>{{1, a}}));
  EXPECT_EQ(g_resourceVersion.load(), before + 1);
  MutexLock lock(g_resourceMutex);
  ASSERT_EQ(g_resources.http.size(), 1u);
  EXPECT_EQ(g_resources.http[0].url, "http://b");
}

TEST_F(SessionRequestsTest, RemoteAccessFromAHeadset) {
  const std::string strong = "Str0ng-pass";
  struct Case {
    const char* name;
    bool modifiable;
    std::string current, next;
    int32_t enable;
    std::string password;  // afterwards
    bool enabled;
  };
  // Every case starts from password "old" with remote link off. The password changes only when
  // changes from headsets are allowed, the current password matches and the new one is accepted.
  // Enabling needs a strong password, and an embedded NUL is refused even when disabling.
  const Case cases[] = {
      {"owner forbids changes from headsets", false, "old", strong, 1, "old", false},
      {"wrong current password", true, "nope", strong, 1, "old", false},
      {"enabling with a weak password", true, "old", "weak", 1, "old", false},
      {"enabling with a strong password", true, "old", strong, 1, strong, true},
      {"disabling may clear the password", true, "old", "", 0, "", false},
      {"a NUL inside the new password", true, "old", std::string("Str0ng-\0pass", 12), 0, "old", false},
  };
  for (const Case& c : cases) {
    SetPassword("old");
    SetRemoteLinkEnabled(false);
    SetModifiableFromVR(c.modifiable);
    SessionPtr s = MakeSession();
    ASSERT_TRUE(
        Feed(*s, EncodeSetRemoteAccess({.currentPassword = c.current, .newPassword = c.next, .enable = c.enable})));
    char buf[64];
    GetPassword(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), c.password) << c.name;
    EXPECT_EQ(IsRemoteLinkEnabled(), c.enabled) << c.name;
  }
  SetModifiableFromVR(true);
}

TEST_F(SessionRequestsTest, OpensReplaceByHandleAndAreCapped) {
  Share();
  SessionPtr s = MakeSession();
  ASSERT_TRUE(Feed(*s, EncodeOpenVideo({.handle = 1, .fileId = inside_})));
  // A second open with the same handle replaces the first request instead of adding one.
  // largeBuffer = 1 sets the window end to kWindowLarge.
  ASSERT_TRUE(Feed(*s, EncodeOpenVideo({.handle = 1, .fileId = inside_, .largeBuffer = 1})));
  auto live = Requests(*s);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->largeBuffer, 1);
  EXPECT_EQ(live[0]->path, tree_.Path("share/a.mkv"));
  {
    MutexLock lock(live[0]->mutex);
    EXPECT_EQ(live[0]->windowEnd, kWindowLarge);
  }

  // Ids outside the share, or naming nothing, open nothing: the reader
  // answers the failure message for an empty path.
  ASSERT_TRUE(Feed(*s, EncodeOpenVideo({.handle = 2, .fileId = outside_})));
  ASSERT_TRUE(Feed(*s, EncodeOpenVideo({.handle = 3, .fileId = 999999})));
  live = Requests(*s);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[1]->path, "");
  EXPECT_EQ(live[2]->path, "");

  // The session already holds three requests, so the last handles of this loop are over the cap.
  // Each of them is refused and queues a failure message while the request count stays at the cap.
  for (int64_t h = 10; h < 10 + static_cast<int64_t>(kMaxVideoRequestsPerSession); ++h) {
    ASSERT_TRUE(Feed(*s, EncodeOpenVideo({.handle = h, .fileId = inside_})));
  }
  EXPECT_EQ(Requests(*s).size(), kMaxVideoRequestsPerSession);
  // Beyond the cap: the failure message of each refused handle.
  const Bytes failures = Output(*s);
  // The output is checked to consist only of header-sized failure messages. The last 36 bytes are
  // the last one of them, which belongs to the highest refused handle.
  ASSERT_EQ(failures.size() % kVideoChunkHeaderBytes, 0u);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(Bytes(failures.end() - 36, failures.end()), BuildOpenFailedMessage(10 + kMaxVideoRequestsPerSession - 1));
}

TEST_F(SessionRequestsTest, AFailureNotSentYetSurvivesTheNextOpen) {
  Share();
  SessionPtr s = MakeSession();
  ASSERT_TRUE(Feed(*s, EncodeOpenVideo({.handle = 1, .fileId = 987654})));
  {
    // The reader found nothing to open: the request is closed, its failure
    // message waits for the sender.
    VideoRequestPtr r = Requests(*s).at(0);
    r->state.store(kVideoStateClosed);
    MutexLock lock(r->mutex);
    r->openFailed = true;
  }
  ASSERT_TRUE(Feed(*s, EncodeOpenVideo({.handle = 2, .fileId = inside_})));  // retires the closed one
  // Only handle 1's failure is queued; the new open for handle 2 adds nothing to the output yet.
  EXPECT_EQ(Output(*s), BuildOpenFailedMessage(1));
}

TEST_F(SessionRequestsTest, SeekMovesTheWindowWithTheTarget) {
  Share();
  SessionPtr s = MakeSession();
  ASSERT_TRUE(Feed(*s, EncodeOpenVideo({.handle = 4, .fileId = inside_})));
  VideoRequestPtr r = Requests(*s).at(0);
  // Mode 0 only sets the window end: the start stays at 0 and no seek is pending. Mode 1, below,
  // moves the start to the position, records it as the seek target and raises seekEpoch from 0 to
  // 1.
  ASSERT_TRUE(Feed(*s, EncodeSeekVideo({.handle = 4, .mode = 0, .position = 99, .end = 5000})));
  {
    MutexLock lock(r->mutex);
    EXPECT_EQ(r->windowStart, 0);
    EXPECT_EQ(r->windowEnd, 5000);
    EXPECT_FALSE(r->seekPending);
  }
  ASSERT_TRUE(Feed(*s, EncodeSeekVideo({.handle = 4, .mode = 1, .position = 2000, .end = 9000})));
  MutexLock lock(r->mutex);
  EXPECT_EQ(r->windowStart, 2000);
  EXPECT_EQ(r->windowEnd, 9000);
  EXPECT_TRUE(r->seekPending);
  EXPECT_EQ(r->seekTarget, 2000);
  EXPECT_EQ(r->seekEpoch, 1u);
}

TEST_F(SessionRequestsTest, BrokenStreamsAndBannedSessions) {
  Share();
  SessionPtr s = MakeSession();
  // Frames split anywhere are reassembled.
  Bytes open = EncodeOpenVideo({.handle = 1, .fileId = inside_});
  // The frame is cut after 5 bytes. Nothing is opened until the rest arrives, and the fully
  // consumed frame leaves nothing in the receive buffer.
  ASSERT_TRUE(Feed(*s, Bytes(open.begin(), open.begin() + 5)));
  ASSERT_TRUE(Feed(*s, Bytes(open.begin() + 5, open.end())));
  EXPECT_EQ(Requests(*s).size(), 1u);
  EXPECT_TRUE(s->received.empty());

  s->banned.store(1);
  ASSERT_TRUE(Feed(*s, EncodeOpenVideo({.handle = 2, .fileId = inside_})));
  EXPECT_EQ(Requests(*s).size(), 1u);  // a banned headset's requests are ignored

  Bytes tooLong;
  PutU32(tooLong, kTagClientStream);
  // A declared length one past kMaxStreamFrameLength fails at once from the header alone, without
  // waiting for a body.
  PutU32(tooLong, kMaxStreamFrameLength + 1);
  EXPECT_FALSE(Feed(*MakeSession(), tooLong));
  EXPECT_FALSE(Feed(*MakeSession(), Bytes{0x17, 0xe6, 0x6e, 0x05, 0, 0, 0, 0}));
}

// A chunk as the reader would queue it.
ChunkPtr Chunk(int64_t handle, int64_t offset, int32_t length, uint64_t epoch) {
  ChunkPtr c = TakeChunkBuffer();
  c->offset = offset;
  c->dataLength = length;
  c->seekEpoch = epoch;
  WriteVideoChunkHeader(c->bytes.get(), handle, offset, length);
  // Each chunk's data bytes are filled with offset / 100, so they differ from chunk to chunk;
  // offset 300 gives bytes of 3.
  std::memset(c->Data(), static_cast<int>(offset / 100), static_cast<size_t>(length));
  return c;
}

// Offsets of the chunk messages queued on `s`.
std::vector<int64_t> QueuedOffsets(const ClientSession& s) {
  const Bytes out = Output(s);
  std::vector<int64_t> offsets;
  // Each message is 8 + length bytes. The length is read at byte 4, the offset at byte 24 and the
  // data count at byte 32. A count of 0 marks a failure message, which is reported as -1.
  for (size_t at = 0; at + kVideoChunkHeaderBytes <= out.size();) {
    int32_t length = 0, n = 0;
    int64_t offset = 0;
    std::memcpy(&length, out.data() + at + 4, 4);
    std::memcpy(&offset, out.data() + at + 24, 8);
    std::memcpy(&n, out.data() + at + 32, 4);
    offsets.push_back(n == 0 ? -1 : offset);
    at += 8 + static_cast<size_t>(length);
  }
  return offsets;
}

TEST_F(SessionRequestsTest, RefillSendsChunksInsideTheWindowAndDropsStaleOnes) {
  SessionPtr s = MakeSession();
  auto r = std::make_shared<VideoReadRequest>(1, "x", 0);
  {
    MutexLock lock(s->requestMutex);
    s->requests.push_back(r);
  }
  {
    MutexLock lock(r->mutex);
    r->windowStart = 200;
    r->windowEnd = 500;
    r->seekEpoch = 1;
    r->outgoing.push_back(Chunk(1, 100, 100, 1));  // before the window start: stale
    r->outgoing.push_back(Chunk(1, 300, 100, 0));  // read before the last seek: stale
    r->outgoing.push_back(Chunk(1, 200, 100, 1));
    r->outgoing.push_back(Chunk(1, 500, 100, 1));  // at the window end: waits
    s->queuedChunks.store(4);
  }
  const std::atomic<bool> stop{false};
  // The first Refill drops the chunk at 100 (before the window start) and the chunk at 300 (older
  // epoch), sends 200 and moves the window start to 300. It holds 500 because that is the window
  // end. The second Refill finds nothing to send and returns false.
  EXPECT_TRUE(Refill(stop, *s));
  EXPECT_FALSE(Refill(stop, *s));
  EXPECT_EQ(QueuedOffsets(*s), (std::vector<int64_t>{200}));
  {
    MutexLock lock(r->mutex);
    EXPECT_EQ(r->windowStart, 300);
    ASSERT_EQ(r->outgoing.size(), 1u);
    r->windowEnd = 700;  // the headset moves the end
  }
  // Once the window end moves to 700, the held chunk at 500 goes out and queuedChunks drops from 4
  // to 0.
  EXPECT_TRUE(Refill(stop, *s));
  EXPECT_EQ(QueuedOffsets(*s), (std::vector<int64_t>{200, 500}));
  EXPECT_EQ(s->queuedChunks.load(), 0u);

  {
    MutexLock lock(r->mutex);
    r->openFailed = true;
  }
  // openFailed makes Refill queue a failure message, which shows up as -1.
  EXPECT_TRUE(Refill(stop, *s));
  EXPECT_EQ(QueuedOffsets(*s), (std::vector<int64_t>{200, 500, -1}));

  s->banned.store(1);
  {
    MutexLock lock(r->mutex);
    r->outgoing.push_back(Chunk(1, 600, 100, 1));
  }
  // Once the session is banned, Refill returns false even though a chunk inside the window is
  // waiting.
  EXPECT_FALSE(Refill(stop, *s));
}

TEST(OutputQueueTest, GathersAcrossMessagesAndKeepsAPartlySentOne) {
  OutputQueue q;
  q.Append(std::make_shared<const Bytes>(Bytes{1, 2, 3}));
  q.Append(std::make_shared<const Bytes>(Bytes{4, 5}));
  q.Append(std::make_shared<const Bytes>(Bytes{6}));
  iovec iov[4];
  // A 4-byte limit takes all of {1,2,3} and one byte of {4,5}, so the call fills two iovecs and
  // the second has length 1. Consume(4) leaves 5 and 6 waiting.
  ASSERT_EQ(q.Gather(iov, 4, 4), 2);
  EXPECT_EQ(iov[1].iov_len, 1u);
  q.Consume(4);
  EXPECT_EQ(q.Waiting(), 2u);
  ASSERT_EQ(q.Gather(iov, 4, 100), 2);
  EXPECT_EQ(*static_cast<uint8_t*>(iov[0].iov_base), 5);
  q.DropUnstarted();  // 4,5 is partly sent and stays; 6 goes
  EXPECT_EQ(q.Waiting(), 1u);
  q.Consume(1);
  EXPECT_TRUE(q.Empty());
}

class HelloBindTest : public ::testing::Test {
 protected:
  void SetUp() override { DestroyAllSessions(); }
  void TearDown() override {
    BanDevice("dev", false);
    DestroyAllSessions();
  }
  // Binds a hello on a fresh socket; returns the socket's peer end.
  static int Bind(const std::string& guid, bool tagged, int32_t tag, uint32_t key, Bytes rest = {},
                  uint32_t peer = 0x0a000007) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PendingTcpConnection p;
    p.fd = fds[0];
    p.peer = MakeSockAddr4(in_addr{htonl(peer)}, 40000);  // by default a LAN address
    p.peerText = AddressText(p.peer);
    ClientHello hello{.guid = guid, .name = "Quest", .tagged = tagged};
    if (tagged) {
      hello.initTag = tag;
      hello.sessionKey = key;
    }
    BindTcpHello(p, hello, std::move(rest));
    return fds[1];
  }
  // Whether the server end of `peer` is still open.
  static bool Open(int peer) {
    char c;
    // A non-blocking recv fails with EAGAIN only while the server end is open and silent. A closed
    // server end reads end of file, returning 0, and counts as not open.
    return ::recv(peer, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  static size_t Live() {
    MutexLock lock(g_sessionMutex);
    // Only connected sessions are counted, because replaced records can remain in g_sessions.tcp.
    return std::count_if(g_sessions.tcp.begin(), g_sessions.tcp.end(),
                         [](const SessionPtr& s) { return s->IsConnected(); });
  }
};

TEST_F(HelloBindTest, DuplicatesAreRefusedAndNewerHellosReplace) {
  struct Step {
    const char* name;
    bool tagged;
    int32_t tag;
    uint32_t key;
    bool newOpen, oldOpen;
  };
  const Step steps[] = {
      {"same key, same tag: duplicate", true, 5, 1, false, true},
      {"same key, lower tag: duplicate", true, 4, 1, false, true},
      {"same key, greater tag: replaces", true, 6, 1, true, false},
      {"another key: replaces", true, 0, 2, true, false},
      {"legacy hello: replaces a tagged one", false, 0, 0, true, false},
  };
  for (const Step& step : steps) {
    DestroyAllSessions();
    // Every step binds a tagged hello with tag 5 and key 1 first. A second hello with the same key
    // and tag 5 or lower is closed and the first kept; a greater tag, another key or a legacy
    // hello closes the first instead.
    const int first = Bind("dev", true, 5, 1);
    const int second = Bind("dev", step.tagged, step.tag, step.key);
    EXPECT_EQ(Open(second), step.newOpen) << step.name;
    EXPECT_EQ(Open(first), step.oldOpen) << step.name;
    EXPECT_EQ(Live(), 1u) << step.name;
    ::close(first);
    ::close(second);
  }
  // Reset records are dropped when the next one is appended.
  MutexLock lock(g_sessionMutex);
  EXPECT_EQ(g_sessions.tcp.size(), 1u);
}

TEST_F(HelloBindTest, HeadsetsAwayFromHomeNeedRemoteAccess) {
  constexpr uint32_t kInternet = 0xc6336407;  // 198.51.100.7
  SetPassword("Str0ng-pass");
  SetRemoteLinkEnabled(false);
  // A hello from this non-LAN address is closed while remote link is off; the LAN hello that
  // follows is kept. After enabling, the same device is accepted.
  const int refused = Bind("far", true, 1, 1, {}, kInternet);
  EXPECT_FALSE(Open(refused));
  const int home = Bind("near", true, 1, 1);
  EXPECT_TRUE(Open(home));
  ASSERT_TRUE(SetRemoteLinkEnabled(true));
  const int allowed = Bind("far", true, 2, 1, {}, kInternet);
  EXPECT_TRUE(Open(allowed));
  for (int fd : {refused, home, allowed}) ::close(fd);
  SetRemoteLinkEnabled(false);
  SetPassword("");
}

TEST_F(HelloBindTest, ABanFollowsTheDeviceUntilLifted) {
  const int a = Bind("dev", true, 1, 1);
  BanDevice("dev", true);
  // The ban is tied to the device guid, so it still applies when the device reconnects on a new
  // socket, until BanDevice lifts it.
  const int b = Bind("dev", true, 2, 1);  // reconnects: still banned
  EXPECT_TRUE(IsBanned("dev"));
  BanDevice("dev", false);
  const int c = Bind("dev", true, 3, 1);
  EXPECT_FALSE(IsBanned("dev"));
  for (int fd : {a, b, c}) ::close(fd);
}

TEST_F(HelloBindTest, BytesAfterTheHelloStartTheStream) {
  const Bytes close = EncodeCloseVideo({.handle = 1});
  const int peer = Bind("dev", false, 0, 0, close);
  MutexLock lock(g_sessionMutex);
  ASSERT_EQ(g_sessions.tcp.size(), 1u);
  // Bytes that arrive after the hello are moved into the new session's receive buffer. A legacy
  // hello leaves tagged at 0 and uses kLegacySessionKey, and the address is the peer's text
  // without the port.
  EXPECT_EQ(g_sessions.tcp[0]->received, close);
  EXPECT_EQ(g_sessions.tcp[0]->tagged, 0u);
  EXPECT_EQ(g_sessions.tcp[0]->sessionKey, kLegacySessionKey);
  EXPECT_EQ(g_sessions.tcp[0]->address, "10.0.0.7");
  ::close(peer);
}

}  // namespace
}  // namespace morvane
