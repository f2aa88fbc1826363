// One headset connection to a server: connect, say hello, send requests and
// read what the server pushes as a sequence of events. The bytes travel over
// a TCP connection or a reliable UDP session (connect_udp()); requests,
// events and checks are the same on both.
//
// Ownership and threading: a Client owns its socket and its receive buffer.
// It is movable, not copyable, and not thread-safe: one thread drives it
// (several sessions means several Clients). A VideoChunk handed out by
// next_event() views the receive buffer and stays valid only until the next
// call to next_event(), a move, or destruction.
//
// Failure behaviour: sends report a Status ("server closed the connection",
// "timed out sending ..."). next_event() reports the end of the connection
// as Closed and a malformed stream as ProtocolError; after either, the
// client is finished and every further next_event() returns Closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "morvane_headset/remote.h"
#include "morvane_headset/result.h"
#include "morvane_headset/udp_session.h"
#include "morvane_headset/wire.h"

namespace morvane_headset {

namespace detail {
class Transport;
}

// The peer closed or reset the connection (or the client already finished).
struct Closed {
  std::string reason;
};
// Nothing (or only skipped frames) arrived within the timeout.
struct Timeout {};
// The stream broke the protocol; the text says how.
struct ProtocolError {
  std::string message;
};

using Event = std::variant<ResourceList, VideoChunk, OpenFailed, Banned, Closed, Timeout, ProtocolError>;

// Human-readable one-line summary of an event, for error messages and logs.
std::string describe(const Event& event);

class Client {
 public:
  Client();
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Takes ownership of a connected stream socket (tests use a socketpair).
  static Client adopt(int socket_fd, std::chrono::milliseconds send_timeout);

  // Resolves `host` (numeric IPv4/IPv6 or a name) and connects to the first
  // address that answers within `timeout` (applied per address). The same
  // timeout bounds every later send. Fails when already connected.
  Status connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
  // Resolves `host` and starts a reliable UDP session to its UDP `port`
  // (nothing is sent before the hello, which must then be tagged). Requests
  // must fit one segment (1024 bytes); the hello, 4096.
  Status connect_udp(const std::string& host, std::uint16_t port, const UdpOptions& options);
  // Starts a reliable UDP session to a server reached through a relay, on
  // the socket the path's handshake was punched with (see remote.h).
  Status connect_remote(RemotePath path, const UdpOptions& options);
  bool connected() const { return transport_ != nullptr; }
  // Counters of a UDP session (also after it ended); nothing for TCP.
  std::optional<UdpStats> udp_stats() const;

  // No tag: a legacy hello (plain resource list); otherwise tagged.
  Status hello(std::string_view guid, std::string_view name, std::optional<SessionTag> session);

  Status open_video(std::int64_t handle, std::int32_t file_id, bool large_buffer);
  Status seek_video(std::int64_t handle, SeekMode mode, std::int64_t position, std::int64_t second);
  Status close_video(std::int64_t handle);
  Status set_remote_access(std::string_view current_password, std::string_view new_password, bool remote_enabled);
  Status delete_resources(std::span<const std::string> urls);
  Status delete_files(std::span<const std::int32_t> file_ids);
  // Any bytes, unframed (tests of how a server takes garbage).
  Status send_raw(ByteView bytes);

  // Waits up to `timeout` in all for one event. Frames of responses this
  // client does not handle are skipped within the same wait.
  Event next_event(std::chrono::milliseconds timeout);

  // Whether the frame of the last event handed out was a compressed one (a
  // server sends the resource list compressed to tagged clients only).
  bool last_event_compressed() const { return last_compressed_; }

  // Closes the socket now (also done by the destructor); a UDP session
  // first tells the server it is leaving.
  void close();

 private:
  // Makes room for a frame of `frame_bytes` behind begin_, moving the
  // unread bytes to the front when the tail is too short.
  void reserve_for(std::size_t frame_bytes);
  // Receives what is available, waiting until `deadline`. Returns the event
  // that ends the wait (Closed, Timeout) or nothing when bytes arrived.
  std::optional<Event> receive(std::chrono::steady_clock::time_point deadline);
  // Marks the client finished, closes the socket, returns `terminal`.
  Event finish(Event terminal);
  // Outcome of decoding at begin_: an event to hand out, a frame skipped,
  // or too few bytes for the next frame (room for it is then reserved).
  struct Skipped {};
  struct Starved {};
  using Step = std::variant<Event, Skipped, Starved>;
  Step decode_next();

  Status send_bytes(ByteView bytes);

  std::unique_ptr<detail::Transport> transport_;
  // Counters of the UDP session, kept when it ends.
  std::optional<UdpStats> final_stats_;
  // Unread bytes are buffer_[begin_, end_). Frames are decoded in place;
  // bytes are moved only when a frame would run past the end of the buffer.
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Frame handed out by the last next_event(), dropped at the next call.
  std::size_t pending_drop_ = 0;
  // Inflated payload of the last compressed frame (a chunk may view it).
  Bytes inflated_;
  bool last_compressed_ = false;
  bool finished_ = false;
  // What every next_event() reports once finished.
  std::string finish_reason_;
};

}  // namespace morvane_headset
