// Client over a socket pair (framing, reassembly, skipping, errors, peer
// close) and over loopback TCP (connecting by IPv4 and IPv6 address).
#include "morvane_headset/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>

#include "support/frames.h"
#include "support/named_case.h"
#include "support/socket_pair.h"

namespace morvane_headset {
namespace {

using test::PrintTo;

using test::kNoWait;
using test::kPatience;
using test::SocketPair;
using test::Wire;

// Builds a list payload with one folder whose first node has path /m.mp4, plus a single URL entry
// "u".
Bytes small_list_payload() { return test::resource_list_payload({{{3, "/m.mp4", 10, false, -1, {}}}}, {"u"}, {}); }

// Writing one byte and then polling with kNoWait shows that the client keeps partial frames across
// calls and emits an event only when a frame completes.
TEST(Client, ReassemblesFramesFedOneByteAtATime) {
  SocketPair pair;
  // The payload code of this plain frame matches none of the decoded responses, so the client
  // skips it and the expected events have no entry for it.
  Bytes stream = test::plain_frame(Wire().u32(0x01020304).u32(5));  // skipped
  const Bytes chunk = test::chunk_frame(2, 64, {1, 2, 3, 4});
  const Bytes list = test::compressed_frame(small_list_payload());
  stream.insert(stream.end(), chunk.begin(), chunk.end());
  stream.insert(stream.end(), list.begin(), list.end());
  const Bytes banned = test::banned_frame();
  stream.insert(stream.end(), banned.begin(), banned.end());

  std::vector<std::string> events;
  for (std::uint8_t byte : stream) {
    pair.write({byte});
    // Timeout here means no complete frame has arrived yet.
    Event event = pair.client.next_event(kNoWait);
    if (std::holds_alternative<Timeout>(event)) continue;
    events.push_back(describe(event));
    // The chunk data is checked before the next next_event call, while its view is still valid.
    if (const auto* got = std::get_if<VideoChunk>(&event)) {
      EXPECT_EQ(Bytes(got->data.begin(), got->data.end()), (Bytes{1, 2, 3, 4}));
    }
    if (const auto* got = std::get_if<ResourceList>(&event)) {
      ASSERT_EQ(got->folders.size(), 1u);
      EXPECT_EQ(got->folders[0].nodes[0].path, "/m.mp4");
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"video chunk of handle 2 at offset 64 (4 bytes)",
                                              "resource list with 1 folders", "banned by the server"}));
}

// Fifteen frames of up to 1 MiB each check that large bodies reassemble with their bytes and
// offsets intact.
TEST(Client, StreamsManyLargeChunksIntact) {
  SocketPair pair;
  // Odd sizes make frames straddle the end of the receive buffer.
  const std::vector<std::size_t> sizes = {1048576, 1048575, 7,       1048576, 333333,  1048576, 1,    1048576,
                                          999999,  1048576, 1048576, 65536,   1048576, 1048576, 12345};
  std::size_t total = 0;
  for (std::size_t size : sizes) total += size;
  const Bytes file = test::file_pattern(total);
  // Writing runs on its own thread while this thread reads, so neither side waits on the other to
  // drain the socket.
  std::thread writer([&] {
    std::size_t offset = 0;
    for (std::size_t size : sizes) {
      pair.write(test::chunk_frame(9, static_cast<std::int64_t>(offset),
                                   Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                                         file.begin() + static_cast<std::ptrdiff_t>(offset + size))));
      offset += size;
    }
  });
  // Offsets accumulate in the same order the writer used, so each chunk is expected exactly where
  // the previous one ended.
  std::size_t offset = 0;
  for (std::size_t size : sizes) {
    Event event = pair.client.next_event(kPatience);
    const auto* chunk = std::get_if<VideoChunk>(&event);
    // ASSERT stops at the first non-chunk event and prints it.
    ASSERT_NE(chunk, nullptr) << describe(event);
    EXPECT_EQ(chunk->offset, static_cast<std::int64_t>(offset));
    ASSERT_EQ(chunk->data.size(), size);
    // The content is compared with the pattern at the same offset, which catches both corrupted
    // and misplaced bytes.
    EXPECT_TRUE(std::equal(chunk->data.begin(), chunk->data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset)))
        << "chunk at " << offset;
    offset += size;
  }
  writer.join();
}

// message_part is a substring expected in both the protocol error and the close reason that
// follows it.
struct BrokenStreamCase {
  const char* name;
  Bytes stream;
  const char* message_part;
};

class ClientProtocolErrors : public testing::TestWithParam<BrokenStreamCase> {};

// Each broken stream must give a ProtocolError, then a Closed event for the same cause, after
// which the client refuses to send.
TEST_P(ClientProtocolErrors, FinishTheClient) {
  SocketPair pair;
  pair.write(GetParam().stream);
  Event event = pair.client.next_event(kPatience);
  const auto* error = std::get_if<ProtocolError>(&event);
  ASSERT_NE(error, nullptr) << describe(event);
  EXPECT_NE(error->message.find(GetParam().message_part), std::string::npos) << error->message;
  Event after = pair.client.next_event(kNoWait);
  ASSERT_TRUE(std::holds_alternative<Closed>(after)) << describe(after);
  EXPECT_NE(std::get<Closed>(after).reason.find(GetParam().message_part), std::string::npos);
  EXPECT_FALSE(pair.client.close_video(1).ok());
}

// frame_too_long declares 0x2000001 bytes, one more than the limit named in the message. bad_chunk
// is an empty chunk at offset 8, which is not the offset-0 failed-open form. bad_zlib declares 10
// inflated and 3 compressed bytes, then gives three bytes that do not inflate.
INSTANTIATE_TEST_SUITE_P(
    Streams, ClientProtocolErrors,
    testing::Values(
        BrokenStreamCase{"unknown_frame_code", Wire().u32(0xdeadbeef).i32(0).bytes(), "unknown frame code 0xdeadbeef"},
        BrokenStreamCase{"frame_too_long", Wire().u32(0x056ee617).i32(0x2000001).bytes(), "above 33554432"},
        BrokenStreamCase{"bad_chunk", test::plain_frame(Wire().u32(0x17df5270).i32(0x00100001).i64(1).i64(8).i32(0)),
                         "empty video chunk at offset 8"},
        BrokenStreamCase{"bad_zlib", Wire().u32(0x95b396db).i32(10).i32(3).u8(1).u8(2).u8(3).bytes(),
                         "does not inflate"}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame left incomplete when the peer closes is reported as Closed, not as a protocol error.
TEST(Client, PeerClosingMidFrameIsClosed) {
  SocketPair pair;
  const Bytes chunk = test::chunk_frame(1, 0, {1, 2, 3});
  // The last byte is withheld, so the frame can never complete.
  pair.write(Bytes(chunk.begin(), chunk.end() - 1));
  pair.close_peer();
  Event event = pair.client.next_event(kPatience);
  ASSERT_TRUE(std::holds_alternative<Closed>(event)) << describe(event);
  EXPECT_EQ(std::get<Closed>(event).reason, "server closed the connection");
}

// A request sent after the peer has closed comes back as a failed Status carrying the close
// message.
TEST(Client, SendingToAClosedPeerFailsCleanly) {
  SocketPair pair;
  pair.close_peer();
  const Status sent = pair.client.open_video(1, 2, false);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.message(), "server closed the connection");
}

TEST(Client, NothingToReadIsATimeout) {
  SocketPair pair;
  EXPECT_TRUE(std::holds_alternative<Timeout>(pair.client.next_event(kNoWait)));
}

// Two chunks are queued; the first chunk's view is read before the second call replaces it.
TEST(Client, ChunkViewStaysValidUntilTheNextCall) {
  SocketPair pair;
  pair.write(test::chunk_frame(1, 0, {5, 6}));
  pair.write(test::chunk_frame(1, 2, {7}));
  Event first = pair.client.next_event(kPatience);
  const auto& chunk = std::get<VideoChunk>(first);
  EXPECT_EQ(Bytes(chunk.data.begin(), chunk.data.end()), (Bytes{5, 6}));
  Event second = pair.client.next_event(kPatience);
  EXPECT_EQ(std::get<VideoChunk>(second).offset, 2);
}

// ---- Connecting over loopback -----------------------------------------------

// A listening socket on a loopback address and a free port.
class Listener {
 public:
  // The zeroed address leaves port 0, so bind picks a free port, and getsockname reads it back
  // into address.
  explicit Listener(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    // usable_ is false when the socket, bind or getsockname fails, for example where the host has
    // no IPv6 loopback; the tests then skip.
    usable_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool usable() const { return usable_; }
  // Allows a backlog of 4 pending connections.
  bool listen() { return ::listen(fd_, 4) == 0; }
  std::uint16_t port() const { return port_; }
  // Passing null for the address skips recording who connected.
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  bool usable_ = false;
  std::uint16_t port_ = 0;
};

struct ConnectCase {
  const char* name;
  int family;
  const char* host;
};

class ClientConnect : public testing::TestWithParam<ConnectCase> {};

// The listener accepts only after connect and hello have returned; the kernel completes the
// connection from the backlog and holds the hello bytes until they are read.
TEST_P(ClientConnect, ReachesAListenerAndSendsTheHello) {
  Listener listener(GetParam().family);
  if (!listener.usable()) GTEST_SKIP() << GetParam().host << " is not available here";
  ASSERT_TRUE(listener.listen());
  Client client;
  const Status connected = client.connect(GetParam().host, listener.port(), kPatience);
  ASSERT_TRUE(connected.ok()) << connected.message();
  ASSERT_TRUE(client.hello("g", "n", SessionTag{1, 1}).ok());
  const int server = listener.accept();
  ASSERT_GE(server, 0);
  const Bytes expected = encode_hello("g", "n", SessionTag{1, 1});
  Bytes received(expected.size());
  // MSG_WAITALL keeps reading until the full expected length arrives or the connection ends.
  const ssize_t n = ::recv(server, received.data(), received.size(), MSG_WAITALL);
  ::close(server);
  EXPECT_EQ(n, static_cast<ssize_t>(expected.size()));
  EXPECT_EQ(received, expected);
}

INSTANTIATE_TEST_SUITE_P(Families, ClientConnect,
                         testing::Values(ConnectCase{"ipv4", AF_INET, "127.0.0.1"},
                                         ConnectCase{"ipv6", AF_INET6, "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bound socket that never listens gives a port where connecting is refused.
TEST(ClientConnect, RefusedPortIsAnError) {
  Listener bound_only(AF_INET);  // bound, never listening: connections are refused
  ASSERT_TRUE(bound_only.usable());
  Client client;
  const Status connected = client.connect("127.0.0.1", bound_only.port(), kPatience);
  ASSERT_FALSE(connected.ok());
  // The error must name both the host and the port that was tried.
  EXPECT_NE(connected.message().find("cannot connect to 127.0.0.1 port " + std::to_string(bound_only.port())),
            std::string::npos)
      << connected.message();
  // A failed connect leaves the client unconnected.
  EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace morvane_headset
