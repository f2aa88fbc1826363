// The loopback test server (see fake_server.h).
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace morvane_headset::test {
namespace {

// OpenVideo starts the stream with its read-ahead window ending at this offset, or at
// kLargeOpenWindow when the request's large-buffer flag is non-zero; a later seek replaces the
// window end with the value the player sends.
constexpr std::int64_t kOpenWindow = 10485760;
constexpr std::int64_t kLargeOpenWindow = 31457280;
// A blocking receive gives up after this long with nothing to read, which ends the connection, so
// a silent client does not keep its worker waiting.
constexpr int kIdleWaitMs = 20000;
constexpr int kSendTimeoutSeconds = 5;
constexpr std::uint32_t kUnknownResponseCode = 0x11223344;

// Reads little-endian values out of a byte buffer; `ok` turns false when a
// read runs past the end (the caller then waits for more bytes).
struct Cursor {
  const Bytes& bytes;
  std::size_t at = 0;
  bool ok = true;

  // A short read returns 0 and latches ok to false, and every later read then fails too, so a
  // caller can read a whole record and test ok once. The subtraction cannot wrap because at only
  // advances after a successful bounds check.
  std::uint64_t le(int width) {
    if (!ok || bytes.size() - at < static_cast<std::size_t>(width)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + static_cast<std::size_t>(i)]} << (8 * i);
    at += static_cast<std::size_t>(width);
    return v;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::int32_t i32() { return static_cast<std::int32_t>(le(4)); }
  std::int64_t i64() { return static_cast<std::int64_t>(le(8)); }
  std::string str() {
    const std::uint64_t length = le(8);
    // The declared length is checked against the bytes left before anything is copied, so a
    // partial record just reports that more bytes are needed.
    if (!ok || bytes.size() - at < length) {
      ok = false;
      return {};
    }
    std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    return text;
  }
};

class Connection {
 public:
  Connection(int fd, const ServerConfig& config, const Bytes& list_payload, std::mutex& mutex,
             std::vector<Request>& requests, std::vector<Hello>& hellos)
      : fd_(fd), config_(config), list_payload_(list_payload), mutex_(mutex), requests_(requests), hellos_(hellos) {}

  // Leftovers are recorded whatever made serve() return, so requests() also holds the frames that
  // were still queued.
  void run() {
    serve();
    record_leftovers();
  }

 private:
  void serve() {
    std::optional<Hello> hello;
    // Keeps receiving until a whole hello parses; a wrong leading code, a closed peer or an idle
    // timeout ends the connection without a reply.
    while (!(hello = take_hello())) {
      if (bad_hello_ || !receive(true)) return;
    }
    record_hello(*hello);
    const Faults& faults = config_.faults;
    if (faults.close_after_hello) return;
    if (faults.unknown_frame_first && !send(plain_frame(Wire().u32(kUnknownResponseCode).u32(0)))) return;
    // A tagged hello normally gets the compressed list and a legacy one the plain list, and the
    // fault inverts this through the != (tagged true and swapped false gives compressed).
    const bool compressed = hello->tagged != faults.swapped_list_frame;
    if (faults.banned) {
      if (!send(banned_frame())) return;
    } else if (!send(compressed ? compressed_frame(list_payload_) : plain_frame(list_payload_))) {
      return;
    }
    // While a stream is active, each round sends one chunk and then takes only what has already
    // arrived, so requests interleave with chunks; otherwise it blocks for the next request. Every
    // complete frame is then handled.
    for (;;) {
      if (streaming()) {
        if (!send_next_chunk() || !receive(false)) return;
      } else if (!receive(true)) {
        return;
      }
      if (!take_requests()) return;
    }
  }

  // A client that closes with chunks unread resets the connection, and a send
  // fails before the requests it sent last were read. Linux still hands out
  // the bytes queued before the reset, so they get recorded.
  void record_leftovers() {
    // In this mode handle() logs requests without answering them, because the socket can no longer
    // be sent on.
    recording_only_ = true;
    take_requests();
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      // MSG_DONTWAIT drains only what is already queued; 0 (closed) or -1 (nothing left, or an
      // error) ends the loop.
      if (n <= 0) return;
      inbox_.insert(inbox_.end(), buffer, buffer + n);
      take_requests();
    }
  }

  std::int64_t file_size() const { return static_cast<std::int64_t>(config_.file.size()); }
  // The stream is active only while a file is open and the position is below both the window end
  // and the file end; with position 300 and window_end 300 it pauses until a seek moves
  // window_end.
  bool streaming() const { return open_ && position_ < std::min(window_end_, file_size()); }

  bool send(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. Short
      // writes loop, and 0 or an error returns false, which ends the connection.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Appends what has arrived; `block` waits for it. False when the peer is gone.
  bool receive(bool block) {
    if (block) {
      pollfd waiter{fd_, POLLIN, 0};
      // A timeout and a poll error both count as the peer being gone.
      if (::poll(&waiter, 1, kIdleWaitMs) <= 0) return false;
    }
    std::uint8_t buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      inbox_.insert(inbox_.end(), buffer, buffer + n);
      return true;
    }
    // A non-blocking read with nothing pending still reports the peer alive; an orderly close (0)
    // or any error on a blocking read reports it gone.
    return n < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // The client writes its hello in one piece, so the bytes after the name are
  // all there: eight more (not a frame code) make it a tagged hello.
  std::optional<Hello> take_hello() {
    Cursor in{inbox_};
    // Only a complete leading code that differs counts as bad. With fewer than four bytes ok is
    // false, so bad_hello_ stays false and the caller waits.
    bad_hello_ = in.u32() != kHelloCode && in.ok;
    Hello hello;
    hello.guid = in.str();
    hello.name = in.str();
    if (!in.ok) return std::nullopt;
    Cursor rest{inbox_, in.at};
    // If nothing follows the name yet, rest.ok is false and the hello is taken as legacy, which
    // relies on the one-piece write. A client frame code next also means legacy.
    const std::uint32_t next = rest.u32();
    if (rest.ok && next != kClientFrameCode) {
      hello.tag = static_cast<std::int32_t>(next);
      hello.key = rest.u32();
      if (!rest.ok) return std::nullopt;
      hello.tagged = true;
      in.at = rest.at;
    }
    // Only the hello's own bytes are removed; frame bytes that arrived with it stay in inbox_ for
    // take_requests().
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(in.at));
    return hello;
  }

  void record_hello(const Hello& hello) {
    std::lock_guard lock(mutex_);
    hellos_.push_back(hello);
  }

  bool take_requests() {
    for (;;) {
      Cursor in{inbox_};
      const std::uint32_t code = in.u32();
      const std::uint32_t length = in.u32();
      // A frame header is a code and then a payload length. An incomplete header or payload
      // returns true to wait for more bytes and leaves inbox_ as it is.
      if (!in.ok || inbox_.size() - in.at < length) return true;
      // Any code other than the client frame code ends the connection.
      if (code != kClientFrameCode) return false;
      const Bytes payload(inbox_.begin() + static_cast<std::ptrdiff_t>(in.at),
                          inbox_.begin() + static_cast<std::ptrdiff_t>(in.at + length));
      inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(in.at + length));
      if (!handle(payload)) return false;
    }
  }

  bool handle(const Bytes& payload) {
    Cursor in{payload};
    Request request;
    request.code = in.u32();
    // A handle is read only for open, seek and close; any other code is logged with just its code
    // and is otherwise ignored.
    if (request.code == kOpenVideoCode || request.code == kSeekVideoCode || request.code == kCloseVideoCode) {
      request.handle = in.i64();
    }
    if (request.code == kOpenVideoCode) {
      request.file_id_or_mode = in.i32();
      request.second = in.i32();  // large-buffer flag
    } else if (request.code == kSeekVideoCode) {
      request.file_id_or_mode = in.i32();
      request.position = in.i64();
      request.second = in.i64();
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (recording_only_) return true;
    if (request.code == kOpenVideoCode) return open(request);
    if (request.code == kSeekVideoCode) return seek(request);
    // Close only stops streaming; the next open resets the handle, position and window.
    if (request.code == kCloseVideoCode) open_ = false;
    return true;
  }

  bool open(const Request& request) {
    // A failed open (the fault, or an unknown file id) is answered with an empty chunk at offset 0
    // for the request's handle, and the streaming state is left unchanged.
    if (config_.faults.fail_open || request.file_id_or_mode != config_.file_id) {
      return send(chunk_frame(request.handle, 0, {}));
    }
    open_ = true;
    handle_ = request.handle;
    position_ = 0;
    window_end_ = request.second != 0 ? kLargeOpenWindow : kOpenWindow;
    return true;
  }

  bool seek(const Request& request) {
    // A mode below 1 only moves the window end; the position stays, so streaming resumes from
    // where it was.
    if (request.file_id_or_mode < 1) {
      window_end_ = request.second;
      return true;
    }
    // With the stale-chunk fault, one chunk from the old position (bounded by the old window) can
    // go out before the reposition.
    if (config_.faults.stale_chunk_on_seek && open_ && position_ < file_size() && !send_next_chunk()) return false;
    position_ = request.position;
    window_end_ = request.second;
    // With data_past_end, a seek at or beyond the end of the file gets a one-byte chunk at that
    // offset.
    if (config_.faults.data_past_end && position_ >= file_size()) {
      return send(chunk_frame(handle_, position_, Bytes{0x5a}));
    }
    return true;
  }

  bool send_next_chunk() {
    Faults& faults = faults_;
    // The connection ends once the position reaches close_at, before any chunk at or past it is
    // sent.
    if (faults.close_at && position_ >= *faults.close_at) return false;
    if (faults.skip_at && position_ == *faults.skip_at) {
      ++position_;
      faults.skip_at.reset();
    }
    // The chunk ends at the smallest of one chunk further on, the end of the file and the window
    // end.
    std::int64_t end = std::min({position_ + static_cast<std::int64_t>(config_.chunk_bytes), file_size(), window_end_});
    if (faults.skip_at && position_ < *faults.skip_at) end = std::min(end, *faults.skip_at);
    // After a seek the window end can lie behind the position; then nothing is sent and the
    // connection stays up.
    if (end <= position_) return true;
    Bytes data(config_.file.begin() + position_, config_.file.begin() + end);
    // The byte at corrupt_byte is flipped in whichever chunk covers that offset, each time that
    // range is sent.
    if (faults.corrupt_byte && *faults.corrupt_byte >= position_ && *faults.corrupt_byte < end) {
      data[static_cast<std::size_t>(*faults.corrupt_byte - position_)] ^= 0xff;
    }
    const std::int64_t offset = position_;
    position_ = end;
    return send(chunk_frame(handle_, offset, data));
  }

  int fd_;
  const ServerConfig& config_;
  // This is a per-connection copy because send_next_chunk clears skip_at. It is initialised from
  // config_, which must stay declared above it.
  Faults faults_ = config_.faults;
  const Bytes& list_payload_;
  std::mutex& mutex_;
  std::vector<Request>& requests_;
  std::vector<Hello>& hellos_;
  // Received bytes that have not been parsed yet.
  Bytes inbox_;
  bool bad_hello_ = false;
  bool recording_only_ = false;
  bool open_ = false;
  std::int64_t handle_ = 0;
  std::int64_t position_ = 0;
  std::int64_t window_end_ = 0;
};

}  // namespace

// Every connection gets the same listing: directory node 1 holding the file config_.file_id, both
// with the size of the configured file.
FakeServer::FakeServer(ServerConfig config) : config_(std::move(config)) {
  const auto size = static_cast<std::int64_t>(config_.file.size());
  list_payload_ =
      resource_list_payload({{{1, "/nas/videos", size, true, -1, {config_.file_id}},
                              {config_.file_id, "/nas/videos/clip.mp4", size, false, 1, {}}}},
                            {"http://127.0.0.1:8080/live.m3u8"}, {{1, "nas", "share", "user", 445, "pass", ""}});

  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("fake server cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, after port_ and list_payload_ are set, because it and the workers
  // read them.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The listener is shut down so accept4 fails and the acceptor exits. Joining it means no new
// worker can appear. Open connections are then shut down so blocked polls return, and workers are
// joined outside the lock because serve() takes it to finish.
FakeServer::~FakeServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

void FakeServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The send timeout bounds a send to a client that stops reading.
    const timeval send_timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // The fd and its worker are registered under one lock, so the destructor sees both or neither.
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeServer::serve(int fd) {
  Connection(fd, config_, list_payload_, mutex_, requests_, hellos_).run();
  std::lock_guard lock(mutex_);
  // The fd is removed and closed under the lock before the notify; wait_until_idle's predicate
  // tests that connections_ is empty.
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  ::close(fd);
  idle_.notify_all();
}

bool FakeServer::wait_until_idle(std::chrono::milliseconds patience) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, patience, [this] { return connections_.empty(); });
}

std::vector<Request> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Hello> FakeServer::hellos() const {
  std::lock_guard lock(mutex_);
  return hellos_;
}

}  // namespace morvane_headset::test
