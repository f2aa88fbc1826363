// Opening a remote path: the relay lookup, then the P2P handshake from the
// socket that will carry the session (see remote.h).
#include "morvane_headset/remote.h"
#include "udp_socket.h"

namespace morvane_headset {
namespace {

using Clock = std::chrono::steady_clock;
using detail::Received;
using detail::SocketAddress;
using detail::UdpSocket;

std::string seconds_text(std::chrono::milliseconds duration) {
  const double seconds = static_cast<double>(duration.count()) / 1000.0;
  std::string text = std::to_string(seconds);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text + " s";
}

bool same_endpoint(const SocketAddress& a, const SocketAddress& b) {
  const Endpoint x = from_sockaddr(a.storage);
  const Endpoint y = from_sockaddr(b.storage);
  return x.ipv6 == y.ipv6 && x.address == y.address && x.port == y.port;
}

SocketAddress to_socket_address(const Endpoint& endpoint) {
  SocketAddress out;
  out.length = to_sockaddr(endpoint, out.storage);
  return out;
}

// Sends `request` to `peer` every `interval` and waits for the first datagram
// that `accept` takes (it returns true to stop); it is offered only datagrams
// from `peer` itself, or with `any_port` from any port of `peer`'s host
// (`accept` may then move `peer` to another port: later requests go there).
// Fails on a socket error; returns false when `deadline` passed first.
template <class Request, class Accept>
Result<bool> exchange(const UdpSocket& socket, SocketAddress& peer, bool any_port, Request request,
                      std::chrono::milliseconds interval, Clock::time_point deadline, Accept accept) {
  Bytes buffer(kMaxDatagramBytes);
  Clock::time_point next_send = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    if (now >= next_send) {
      if (Status sent = socket.send(request(), &peer); !sent) return sent;
      next_send = now + interval;
    }
    const detail::ReceiveOutcome outcome = socket.receive(buffer, std::min(next_send, deadline));
    if (const auto* failed = std::get_if<detail::SocketFailed>(&outcome)) {
      return Status::failure("receive failed: " + detail::os_error(failed->error));
    }
    const auto* received = std::get_if<Received>(&outcome);
    if (received == nullptr) continue;
    if (!(any_port ? received->from.same_host(peer) : same_endpoint(received->from, peer))) continue;
    if (accept(ByteView(buffer).first(received->bytes), received->from)) return true;
  }
}

}  // namespace

RemotePath::RemotePath() = default;
RemotePath::~RemotePath() = default;
RemotePath::RemotePath(RemotePath&&) noexcept = default;
RemotePath& RemotePath::operator=(RemotePath&&) noexcept = default;

std::string RemotePath::server() const { return socket_ ? socket_->server.text() : std::string(); }

Result<RemotePath> open_remote_path(const RemoteOptions& options) {
  if (options.server_id.empty() || options.server_id.size() > kMaxServerIdLength) {
    return Status::failure("a server ID has 1 to " + std::to_string(kMaxServerIdLength) + " characters");
  }
  Result<SocketAddress> relay = detail::resolve_udp(options.relay_host, options.relay_port);
  if (!relay) return relay.status();
  // Unconnected: the handshake goes to another address than the lookup, and
  // a router's port-unreachable answers before the hole opens must not
  // poison the socket.
  Result<UdpSocket> socket = UdpSocket::toward(*relay, false);
  if (!socket) return socket.status();

  std::optional<LookupAnswer> answer;
  std::string bad_answer;
  SocketAddress relay_address = *relay;
  Result<bool> looked_up = exchange(
      *socket, relay_address, false, [&] { return encode_relay_lookup(options.server_id); }, options.lookup_interval,
      Clock::now() + options.timeout,
      [&](ByteView datagram, const SocketAddress&) {
        Result<LookupAnswer> decoded = decode_lookup_answer(datagram);
        if (!decoded) {
          bad_answer = decoded.error();
          return false;
        }
        answer = std::move(decoded).value();
        return true;
      });
  if (!looked_up) return looked_up.status();
  if (!*looked_up) {
    return Status::failure("the relay " + relay->text() + " did not answer the lookup within " +
                           seconds_text(options.timeout) +
                           (bad_answer.empty() ? "" : " (last datagram: " + bad_answer + ")"));
  }
  if (!answer->server) {
    return Status::failure("the relay " + relay->text() + " does not know server ID " + options.server_id);
  }

  RemotePath path;
  path.socket_ = std::make_unique<detail::RemoteSocket>();
  SocketAddress server = to_socket_address(*answer->server);
  std::int32_t flag = 0;
  std::optional<P2PReply> reply;
  // A NAT in front of the server may send from another port than the one
  // the relay saw: when the headset's first handshakes reach the router
  // before the server's first datagram to the headset, the router keeps
  // that port for them (and drops them), and maps the server's datagrams to
  // a new one. So whatever the server sends (its punching replies too) moves
  // the handshakes to the port it came from, and the session goes there.
  Result<bool> shaken = exchange(
      *socket, server, true,
      [&] {
        ++path.handshakes_sent;
        return encode_p2p_handshake(options.server_id, options.guid, options.name, options.password, flag);
      },
      options.handshake_interval, Clock::now() + options.timeout,
      [&](ByteView datagram, const SocketAddress& from) {
        Result<P2PReply> decoded = decode_p2p_reply(datagram);
        if (!decoded) return false;
        server = from;
        // State 0: the server knows this address only from the relay and
        // punches towards it; the reply answers no handshake of ours yet.
        if (decoded->state < kHandshakeStateUnflagged) return false;
        reply = std::move(decoded).value();
        path.socket_->server = from;
        return true;
      });
  if (!shaken) return shaken.status();
  if (!*shaken) {
    return Status::failure("no handshake reply from " + server.text() + " within " + seconds_text(options.timeout));
  }
  if (reply->result != kHandshakeAccepted && !options.keep_refused) {
    const bool other_id = reply->result == kHandshakeOtherServerId;
    return Status::failure("handshake refused by " + path.socket_->server.text() + ": " +
                           describe_handshake_result(reply->result) +
                           (other_id ? " ('" + reply->server_id + "', asked for '" + options.server_id + "')" : ""));
  }
  // The server treats a flagged handshake as the sign that its replies get
  // through; one is enough, the session's hello follows right behind it.
  flag = 1;
  ++path.handshakes_sent;
  if (Status sent =
          socket->send(encode_p2p_handshake(options.server_id, options.guid, options.name, options.password, flag),
                       &path.socket_->server);
      !sent) {
    return sent;
  }
  path.reply_ = std::move(*reply);
  path.socket_->socket = std::move(socket).value();
  return path;
}

}  // namespace morvane_headset
