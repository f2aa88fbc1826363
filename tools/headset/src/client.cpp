// Socket side of Client: blocking sends bounded by SO_SNDTIMEO, receives
// that try a non-blocking recv first and poll only when nothing is there
// (at gigabytes per second, a poll per read would cost more than the read).
#include "morvane_headset/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "morvane_headset/remote.h"
#include "transport.h"
#include "udp_socket.h"

namespace morvane_headset {
namespace {

using Clock = std::chrono::steady_clock;

// Holds several 1 MiB chunks, so one recv can bring many frames.
constexpr std::size_t kReceiveBufferBytes = 8 * 1024 * 1024;

std::string os_error(int error_number) { return std::strerror(error_number); }

// Rounds up, so 2.3 ms left gives 3 and a deadline a fraction of a millisecond away still waits
// instead of spinning; a past deadline gives 0, and the clamp keeps the value within poll's int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

Status set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(whole_seconds.count());
  // The timeout is split into seconds and microseconds; for example 1500 ms gives tv_sec 1 and
  // tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(timeout - whole_seconds).count());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Status::failure("cannot set the send timeout: " + os_error(errno));
  }
  return {};
}

// Connects one resolved address, waiting at most `timeout`; the socket is
// blocking again on success. Returns the socket or -1 with errno set.
int connect_one(const addrinfo& address, std::chrono::milliseconds timeout) {
  // The socket starts non-blocking so connect returns EINPROGRESS and the wait can be bounded by
  // poll.
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
  if (fd < 0) return -1;
  int error = 0;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd waiter{fd, POLLOUT, 0};
      const int ready = ::poll(&waiter, 1, static_cast<int>(timeout.count()));
      socklen_t length = sizeof error;
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
    }
  }
  // Clearing O_NONBLOCK makes later sends block, bounded by SO_SNDTIMEO.
  if (error == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
  if (error != 0) {
    ::close(fd);
    // Set again after close, which may change errno, so the caller can read the connect error.
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

// This text becomes finish_reason_, which later sends and next_event calls report after the client
// has finished.
std::string describe(const Event& event) {
  struct Describer {
    std::string operator()(const ResourceList& list) const {
      return "resource list with " + std::to_string(list.folders.size()) + " folders";
    }
    std::string operator()(const VideoChunk& chunk) const {
      return "video chunk of handle " + std::to_string(chunk.handle) + " at offset " + std::to_string(chunk.offset) +
             " (" + std::to_string(chunk.data.size()) + " bytes)";
    }
    std::string operator()(const OpenFailed& failed) const {
      return "open failure for handle " + std::to_string(failed.handle);
    }
    std::string operator()(const Banned&) const { return "banned by the server"; }
    std::string operator()(const Closed& closed) const { return closed.reason; }
    std::string operator()(const Timeout&) const { return "timed out waiting for the server"; }
    std::string operator()(const ProtocolError& error) const { return "protocol error: " + error.message; }
  };
  return std::visit(Describer{}, event);
}

// ---- The TCP transport ------------------------------------------------------

namespace {

class StreamTransport final : public detail::Transport {
 public:
  explicit StreamTransport(int fd) : fd_(fd) {}
  ~StreamTransport() override { close(); }

  // The session tag is not used on a stream; the hello goes out like any other bytes.
  Status send_hello(ByteView hello, std::optional<SessionTag>) override { return send(hello); }

  Status send(ByteView bytes) override {
    if (fd_ < 0) return Status::failure("not connected");
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; the loop resends whatever
      // a partial send left.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      // With SO_SNDTIMEO set, EAGAIN means the send timeout expired while the server was not
      // reading.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Status::failure("timed out sending to the server (it stopped reading)");
      }
      if (errno == EPIPE || errno == ECONNRESET) return Status::failure("server closed the connection");
      return Status::failure("cannot send to the server: " + os_error(errno));
    }
    return {};
  }

  detail::TransportReceive receive(std::span<std::uint8_t> into, Clock::time_point deadline) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Event{Closed{"server closed the connection"}};
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return Event{Closed{"server reset the connection"}};
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Event{Closed{"receive failed: " + os_error(errno)}};
      // Reached only when recv found nothing; after poll returns, an interrupted poll included,
      // the loop tries recv again, which also reports errors and hangups.
      pollfd waiter{fd_, POLLIN, 0};
      const int ready = ::poll(&waiter, 1, remaining_ms(deadline));
      // Timeout is not terminal: Client::receive hands it back without finishing the client.
      if (ready == 0) return Event{Timeout{}};
      if (ready < 0 && errno != EINTR) return Event{Closed{"poll failed: " + os_error(errno)}};
    }
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes repeated close calls and the destructor harmless.
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<detail::Transport> detail::make_stream_transport(int fd, std::chrono::milliseconds send_timeout) {
  // A socketpair or an already configured socket: the timeout is best effort.
  (void)set_send_timeout(fd, send_timeout);
  return std::make_unique<StreamTransport>(fd);
}

// ---- Client -----------------------------------------------------------------

Client::Client() = default;
Client::~Client() { close(); }

// Delegates to move assignment; its close() does nothing on the new object, whose transport_ is
// still empty.
Client::Client(Client&& other) noexcept { *this = std::move(other); }

// The moved-from client is left with no transport and zero buffer offsets, so it reports itself as
// not connected.
Client& Client::operator=(Client&& other) noexcept {
  if (this == &other) return *this;
  close();
  transport_ = std::move(other.transport_);
  final_stats_ = std::move(other.final_stats_);
  buffer_ = std::move(other.buffer_);
  begin_ = std::exchange(other.begin_, 0);
  end_ = std::exchange(other.end_, 0);
  pending_drop_ = std::exchange(other.pending_drop_, 0);
  inflated_ = std::move(other.inflated_);
  last_compressed_ = other.last_compressed_;
  finished_ = std::exchange(other.finished_, false);
  finish_reason_ = std::move(other.finish_reason_);
  return *this;
}

Client Client::adopt(int socket_fd, std::chrono::milliseconds send_timeout) {
  Client client;
  client.transport_ = detail::make_stream_transport(socket_fd, send_timeout);
  return client;
}

Status Client::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  if (transport_) return Status::failure("already connected");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string port_text = std::to_string(port);
  const std::string target = host + " port " + port_text;
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &addresses); rc != 0) {
    return Status::failure("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  // Keeps the errno of the last address that failed; it stays EHOSTUNREACH only when no address
  // was tried.
  int last_error = EHOSTUNREACH;
  int fd = -1;
  // Stops at the first address that connects.
  for (const addrinfo* address = addresses; address != nullptr && fd < 0; address = address->ai_next) {
    fd = connect_one(*address, timeout);
    if (fd < 0) last_error = errno;
  }
  ::freeaddrinfo(addresses);
  if (fd < 0) return Status::failure("cannot connect to " + target + ": " + os_error(last_error));

  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The same timeout bounds the connect and every later send.
  if (Status timed = set_send_timeout(fd, timeout); !timed) {
    ::close(fd);
    return timed;
  }
  transport_ = std::make_unique<StreamTransport>(fd);
  return {};
}

Status Client::connect_udp(const std::string& host, std::uint16_t port, const UdpOptions& options) {
  if (transport_) return Status::failure("already connected");
  Result<std::unique_ptr<detail::Transport>> transport = detail::make_udp_transport(host, port, options);
  if (!transport) return transport.status();
  transport_ = std::move(transport).value();
  return {};
}

Status Client::connect_remote(RemotePath path, const UdpOptions& options) {
  if (transport_) return Status::failure("already connected");
  if (!path.socket_) return Status::failure("the remote path is not open");
  Result<std::unique_ptr<detail::Transport>> transport =
      detail::make_udp_transport_on(std::move(path.socket_->socket), path.socket_->server, options);
  if (!transport) return transport.status();
  transport_ = std::move(transport).value();
  return {};
}

// After close, the counters saved by close are returned, so they outlive the transport.
std::optional<UdpStats> Client::udp_stats() const { return transport_ ? transport_->udp_stats() : final_stats_; }

void Client::close() {
  if (!transport_) return;
  transport_->close();
  // Read after the transport is closed but before it is destroyed, so the final counters are kept.
  if (auto stats = transport_->udp_stats()) final_stats_ = stats;
  transport_.reset();
}

// ---- Sending ----------------------------------------------------------------

Status Client::send_bytes(ByteView bytes) {
  // After a terminal event, sends fail with that event's description rather than "not connected".
  if (!transport_) return Status::failure(finished_ ? finish_reason_ : "not connected");
  return transport_->send(bytes);
}

Status Client::send_raw(ByteView bytes) { return send_bytes(bytes); }

Status Client::hello(std::string_view guid, std::string_view name, std::optional<SessionTag> session) {
  if (!transport_) return Status::failure(finished_ ? finish_reason_ : "not connected");
  // send_hello gets the session tag so the transport can use it.
  return transport_->send_hello(encode_hello(guid, name, session), session);
}

Status Client::open_video(std::int64_t handle, std::int32_t file_id, bool large_buffer) {
  return send_bytes(encode_open_video(handle, file_id, large_buffer));
}

Status Client::seek_video(std::int64_t handle, SeekMode mode, std::int64_t position, std::int64_t second) {
  return send_bytes(encode_seek_video(handle, mode, position, second));
}

Status Client::close_video(std::int64_t handle) { return send_bytes(encode_close_video(handle)); }

Status Client::set_remote_access(std::string_view current_password, std::string_view new_password,
                                 bool remote_enabled) {
  return send_bytes(encode_set_remote_access(current_password, new_password, remote_enabled));
}

Status Client::delete_resources(std::span<const std::string> urls) { return send_bytes(encode_delete_resources(urls)); }

Status Client::delete_files(std::span<const std::int32_t> file_ids) {
  return send_bytes(encode_delete_files(file_ids));
}

// ---- Receiving --------------------------------------------------------------

void Client::reserve_for(std::size_t frame_bytes) {
  // An empty buffer restarts at offset 0; when the frame does not fit after begin_ or the buffer
  // is under capacity, unread bytes move to the front and the buffer grows to max(8 MiB, frame),
  // so a 20 MiB frame makes a 20 MiB buffer.
  if (begin_ == end_) begin_ = end_ = 0;
  const std::size_t capacity = std::max(kReceiveBufferBytes, frame_bytes);
  if (begin_ + frame_bytes <= buffer_.size() && buffer_.size() >= capacity) return;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < capacity) buffer_.resize(capacity);
}

std::optional<Event> Client::receive(Clock::time_point deadline) {
  // Bytes land in the free space after end_; decode_next splits them into frames.
  detail::TransportReceive received = transport_->receive(std::span<std::uint8_t>(buffer_).subspan(end_), deadline);
  if (const auto* bytes = std::get_if<std::size_t>(&received)) {
    end_ += *bytes;
    return std::nullopt;
  }
  Event& event = std::get<Event>(received);
  // Only a timeout leaves the client usable; every other event here finishes it.
  if (std::holds_alternative<Timeout>(event)) return event;
  return finish(std::move(event));
}

Event Client::finish(Event terminal) {
  finished_ = true;
  // Recorded before close so later calls can report why the client stopped.
  finish_reason_ = describe(terminal);
  close();
  return terminal;
}

Client::Step Client::decode_next() {
  // Only the unread bytes between begin_ and end_ are split.
  const FrameSplit split = split_server_frame(ByteView(buffer_).subspan(begin_, end_ - begin_));
  if (const auto* error = std::get_if<FrameError>(&split)) return finish(ProtocolError{error->message});
  if (const auto* need = std::get_if<NeedMore>(&split)) {
    // Room for the whole frame is made before the next receive.
    reserve_for(need->frame_bytes);
    return Starved{};
  }
  const auto& frame = std::get<ServerFrame>(split);
  last_compressed_ = frame.compressed;
  ByteView payload = frame.body;
  // An inflated payload lives in inflated_, so the raw frame is dropped at once; an uncompressed
  // payload views buffer_, so its frame stays until the next next_event call adds pending_drop_ to
  // begin_.
  if (frame.compressed) {
    Result<Bytes> inflated = inflate_payload(frame);
    if (!inflated) return finish(ProtocolError{inflated.error()});
    inflated_ = std::move(inflated).value();
    payload = inflated_;
    begin_ += frame.frame_bytes;
  } else {
    pending_drop_ = frame.frame_bytes;
  }
  Result<Response> response = decode_response(payload);
  if (!response) return finish(ProtocolError{response.error()});
  return std::visit(
      [this](auto&& decoded) -> Step {
        using T = std::decay_t<decltype(decoded)>;
        if constexpr (std::is_same_v<T, OtherResponse>) {
          // Nothing refers to a skipped frame, so its bytes are dropped right away.
          begin_ += std::exchange(pending_drop_, 0);
          return Skipped{};
        } else {
          return Event{std::move(decoded)};
        }
      },
      std::move(response).value());
}

Event Client::next_event(std::chrono::milliseconds timeout) {
  // A finished client returns Closed with the stored reason on every call.
  if (finished_ || !transport_) return Closed{finished_ ? finish_reason_ : "not connected"};
  // Drops the frame behind the event returned by the previous call.
  begin_ += std::exchange(pending_drop_, 0);
  // One deadline covers every receive made during this call.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    Step step = decode_next();
    if (auto* event = std::get_if<Event>(&step)) return std::move(*event);
    if (std::holds_alternative<Skipped>(step)) {
      // A server streaming only unknown frames must not hold the caller forever.
      if (Clock::now() >= deadline) return Timeout{};
      continue;
    }
    // nullopt means bytes arrived, so the loop decodes again.
    if (std::optional<Event> ended = receive(deadline)) return std::move(*ended);
  }
}

}  // namespace morvane_headset
