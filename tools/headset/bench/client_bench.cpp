// Benchmark of the client's receive path: how fast Client and Player take
// video chunks off a loopback TCP connection, with a feeder thread that
// writes ready-made 1 MiB chunk frames as fast as the socket takes them (a
// stand-in for a server that costs nothing). The result bounds what
// `morvane-headset throughput` can measure of a real server.
//
// usage: morvane_headset_bench [gigabytes, default 8]
// Prints one line: "client receive: <GB/s> GB/s (<bytes> bytes in <s> s)".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "morvane_headset/client.h"
#include "morvane_headset/player.h"

namespace {

using namespace morvane_headset;

constexpr std::int64_t kHandle = 1;
constexpr std::int32_t kFileId = 1;
constexpr std::size_t kChunkBytes = 1048576;
constexpr std::size_t kFrameHeaderBytes = 8 + 28;
constexpr std::size_t kOffsetField = 8 + 4 + 4 + 8;  // frame header, code, version, handle
constexpr double kBytesPerGigabyte = 1e9;

void put_le(std::uint8_t* at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One chunk frame whose offset field is rewritten before each send.
Bytes chunk_frame() {
  Bytes frame(kFrameHeaderBytes + kChunkBytes, 0x5a);
  put_le(&frame[0], 0x056ee617, 4);
  put_le(&frame[4], 28 + kChunkBytes, 4);
  put_le(&frame[8], 0x17df5270, 4);
  put_le(&frame[12], 0x00100001, 4);
  put_le(&frame[16], kHandle, 8);
  put_le(&frame[32], kChunkBytes, 4);
  return frame;
}

void feed(int fd, std::int64_t chunks) {
  Bytes frame = chunk_frame();
  std::uint8_t requests[65536];
  for (std::int64_t i = 0; i < chunks; ++i) {
    put_le(&frame[kOffsetField], static_cast<std::uint64_t>(i) * kChunkBytes, 8);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    // The player's window requests are read and dropped.
    while (::recv(fd, requests, sizeof requests, MSG_DONTWAIT) > 0) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double gigabytes = argc > 1 ? std::atof(argv[1]) : 8.0;
  const auto chunks = static_cast<std::int64_t>(gigabytes * kBytesPerGigabyte / kChunkBytes);
  const std::int64_t file_size = chunks * static_cast<std::int64_t>(kChunkBytes);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  Client client;
  if (Status connected = client.connect("127.0.0.1", ntohs(address.sin_port), std::chrono::seconds(5)); !connected) {
    std::fprintf(stderr, "%s\n", connected.message().c_str());
    return 1;
  }
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  Player player(client, kHandle, kFileId, file_size, kDefaultWindowBytes);
  if (!player.open(false)) return 1;

  const auto start = std::chrono::steady_clock::now();
  std::thread feeder(feed, server, chunks);
  while (!player.at_end()) {
    PlayStep step = player.next(std::chrono::seconds(10));
    if (const auto* failure = std::get_if<PlayFailure>(&step)) {
      std::fprintf(stderr, "%s\n", failure->message.c_str());
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client.close();
  feeder.join();
  ::close(server);
  ::close(listener);
  std::printf("client receive: %.2f GB/s (%lld bytes in %.3f s)\n",
              static_cast<double>(player.position()) / kBytesPerGigabyte / seconds,
              static_cast<long long>(player.position()), seconds);
  return player.at_end() ? 0 : 1;
}
