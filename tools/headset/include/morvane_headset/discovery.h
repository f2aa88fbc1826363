// Finding servers: listening for the LAN announce, and probing one address.
//
// A server broadcasts its announce to UDP port 16008. A headset can also
// send a probe to the server's UDP port; the server answers with a probe
// reply and from then on sends its announce to that address every 2 s.
//
// AnnounceListener owns its socket; like the rest of the library it is used
// from one thread. probe_server() blocks until done.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morvane_headset/result.h"
#include "morvane_headset/udp_wire.h"

namespace morvane_headset {

namespace detail {
class UdpSocket;
}

// A decoded announce and where it came from ("1.2.3.4:5").
struct HeardAnnounce {
  ServerAnnounce announce;
  std::string from;
};
// A datagram on the announce port that is not a well-formed announce.
struct HeardMalformed {
  std::string from;
  std::string message;
};
struct HeardNothing {};
using Heard = std::variant<HeardAnnounce, HeardMalformed, HeardNothing>;

class AnnounceListener {
 public:
  AnnounceListener();
  ~AnnounceListener();
  AnnounceListener(AnnounceListener&&) noexcept;
  AnnounceListener& operator=(AnnounceListener&&) noexcept;

  // Binds `address` (numeric; "0.0.0.0" for every interface) and `port`
  // (0 picks a free one) with SO_REUSEADDR, so that several listeners on
  // one machine all hear the broadcasts.
  static Result<AnnounceListener> open(const std::string& address, std::uint16_t port = kAnnouncePort);
  std::uint16_t port() const;

  // Waits until `deadline` for one datagram. HeardNothing: the deadline
  // passed (or the socket failed; then error() says how).
  Heard next(std::chrono::steady_clock::time_point deadline);
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<detail::UdpSocket> socket_;
  Bytes buffer_;
  std::string error_;
};

struct ProbeOutcome {
  std::string server;  // the address probed, "1.2.3.4:20331"
  bool replied = false;
  std::optional<HeardAnnounce> announce;
  // Datagrams from the server that were malformed or unexpected.
  std::vector<std::string> warnings;
};

// Sends a probe to `host`:`port` (again every second until the reply) and
// waits up to `timeout` for both the probe reply and an announce from the
// server's address. Fails only when the probe cannot be sent; a silent
// server gives an outcome with nothing in it.
Result<ProbeOutcome> probe_server(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace morvane_headset
