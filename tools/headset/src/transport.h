// What a Client runs on: a byte stream to and from the server, over a TCP
// connection or a reliable UDP session. The client frames and parses; the
// transport only moves bytes. One thread uses a transport.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "morvane_headset/client.h"
#include "morvane_headset/udp_session.h"

namespace morvane_headset::detail {

// Bytes received (> 0), or the event that ends the wait (Closed, Timeout,
// ProtocolError).
using TransportReceive = std::variant<std::size_t, Event>;

class Transport {
 public:
  virtual ~Transport() = default;
  // The hello; a UDP session needs its tag and key.
  virtual Status send_hello(ByteView hello, std::optional<SessionTag> session) = 0;
  // Stream bytes after the hello (one request frame per call).
  virtual Status send(ByteView bytes) = 0;
  // Copies received stream bytes into `into` (not empty), waiting until `deadline`.
  virtual TransportReceive receive(std::span<std::uint8_t> into, std::chrono::steady_clock::time_point deadline) = 0;
  // Leaves (a UDP session says so to the server) and releases the socket.
  virtual void close() = 0;
  virtual std::optional<UdpStats> udp_stats() const { return std::nullopt; }
};

// A connected stream socket (owned).
std::unique_ptr<Transport> make_stream_transport(int fd, std::chrono::milliseconds send_timeout);

// A UDP session to host:port (not yet greeted).
Result<std::unique_ptr<Transport>> make_udp_transport(const std::string& host, std::uint16_t port,
                                                      const UdpOptions& options);

class UdpSocket;
struct SocketAddress;
// A UDP session to `server` on an existing socket (the one a remote path was
// punched with), which it connects to the server.
Result<std::unique_ptr<Transport>> make_udp_transport_on(UdpSocket socket, const SocketAddress& server,
                                                         const UdpOptions& options);

}  // namespace morvane_headset::detail
