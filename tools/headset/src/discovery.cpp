// The announce listener and the probe (see discovery.h).
#include "morvane_headset/discovery.h"

#include <algorithm>

#include "udp_socket.h"

namespace morvane_headset {
namespace {

using Clock = std::chrono::steady_clock;
using detail::UdpSocket;

// Gap between probes while no reply has come; it also caps each receive wait, so the next probe
// leaves on time.
constexpr std::chrono::milliseconds kProbeRepeat{1000};

}  // namespace

AnnounceListener::AnnounceListener() = default;
AnnounceListener::~AnnounceListener() = default;
AnnounceListener::AnnounceListener(AnnounceListener&&) noexcept = default;
AnnounceListener& AnnounceListener::operator=(AnnounceListener&&) noexcept = default;

// Fails with the socket's own status when binding fails. Otherwise the new listener owns the
// socket and a receive buffer sized for the largest datagram.
Result<AnnounceListener> AnnounceListener::open(const std::string& address, std::uint16_t port) {
  Result<UdpSocket> socket = UdpSocket::bound(address, port, true);
  if (!socket) return socket.status();
  AnnounceListener listener;
  listener.socket_ = std::make_unique<UdpSocket>(std::move(socket).value());
  // Sized once here, so each next() receives into the same buffer without reallocating.
  listener.buffer_.resize(kMaxDatagramBytes);
  return listener;
}

// Reads 0 before open() and after a receive failure has dropped the socket.
std::uint16_t AnnounceListener::port() const { return socket_ ? socket_->local_port() : 0; }

// Waits until `deadline` for one datagram and sorts it into nothing (timeout or no socket), a
// malformed datagram, or an announce, always tagged with the sender's address text.
Heard AnnounceListener::next(Clock::time_point deadline) {
  if (!socket_) return HeardNothing{};
  const detail::ReceiveOutcome outcome = socket_->receive(buffer_, deadline);
  if (const auto* failed = std::get_if<detail::SocketFailed>(&outcome)) {
    error_ = "receive failed: " + detail::os_error(failed->error);
    // Once the socket fails it is dropped for good: every later next() returns HeardNothing at
    // once, and port() reads 0. error_ keeps the reason.
    socket_.reset();
    return HeardNothing{};
  }
  if (std::holds_alternative<detail::WaitTimedOut>(outcome)) return HeardNothing{};
  const auto& received = std::get<detail::Received>(outcome);
  const std::string from = received.from.text();
  // Only the `bytes` actually received are decoded, never the rest of the reused buffer.
  Result<ServerDatagram> datagram = decode_server_datagram(ByteView(buffer_).first(received.bytes));
  if (!datagram) return HeardMalformed{from, datagram.error()};
  if (auto* announce = std::get_if<ServerAnnounce>(&datagram.value())) return HeardAnnounce{std::move(*announce), from};
  // A well-formed datagram of any other kind still counts as malformed here, with its sender.
  return HeardMalformed{from, "a datagram other than an announce"};
}

// Probes host:port every kProbeRepeat until a probe reply comes, then keeps listening until an
// announce has come too, or until `timeout`. Only resolving, opening the socket or sending can
// fail the call. A timeout returns the outcome with whatever was heard. Example: with a 2500 ms
// timeout and no reply, probes go out at 0, 1000 and 2000 ms, and the loop ends at 2500 ms.
Result<ProbeOutcome> probe_server(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  Result<detail::SocketAddress> server = detail::resolve_udp(host, port);
  if (!server) return server.status();
  // Not connected: the announce may come from another port of the server.
  Result<UdpSocket> socket = UdpSocket::toward(*server, false);
  if (!socket) return socket.status();
  ProbeOutcome outcome;
  outcome.server = server->text();
  Bytes buffer(kMaxDatagramBytes);
  const Bytes probe = encode_probe();
  const Clock::time_point deadline = Clock::now() + timeout;
  // Set to now, so the first pass sends the first probe at once.
  Clock::time_point next_probe = Clock::now();
  while (!(outcome.replied && outcome.announce)) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    // After a reply, probing stops and the loop only waits for the announce.
    if (!outcome.replied && now >= next_probe) {
      if (Status sent = socket->send(probe, &server.value()); !sent) return sent;
      next_probe = now + kProbeRepeat;
    }
    const detail::ReceiveOutcome received =
        socket->receive(buffer, outcome.replied ? deadline : std::min(deadline, next_probe));
    if (const auto* failed = std::get_if<detail::SocketFailed>(&received)) {
      // An ICMP error from an earlier probe (nothing listening) surfaces
      // here on some systems; the next probe tries again.
      outcome.warnings.push_back("receive failed: " + detail::os_error(failed->error));
      continue;
    }
    if (std::holds_alternative<detail::WaitTimedOut>(received)) continue;
    const auto& datagram_info = std::get<detail::Received>(received);
    // Datagrams from other hosts are ignored. Any port of the server's host is accepted.
    if (!datagram_info.from.same_host(*server)) continue;
    const std::string from = datagram_info.from.text();
    Result<ServerDatagram> datagram = decode_server_datagram(ByteView(buffer).first(datagram_info.bytes));
    if (!datagram) {
      outcome.warnings.push_back("malformed datagram from " + from + ": " + datagram.error());
      continue;
    }
    if (std::holds_alternative<ProbeReply>(*datagram)) {
      outcome.replied = true;
    } else if (auto* announce = std::get_if<ServerAnnounce>(&datagram.value())) {
      // Only the first announce is kept; later ones are dropped without a warning.
      if (!outcome.announce) outcome.announce = HeardAnnounce{std::move(*announce), from};
    } else {
      outcome.warnings.push_back("unexpected datagram from " + from);
    }
  }
  return outcome;
}

}  // namespace morvane_headset
