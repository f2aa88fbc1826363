// Reliable UDP sessions: the reorder buffer, the send window, and the UDP
// transport under Client. The transport works on a connected, non-blocking
// socket with a 4 MiB receive buffer, takes datagrams in batches
// (recvmmsg), acknowledges every server segment it takes in batches of up
// to 128 sequences (sent whenever a batch is full, the socket is drained, or
// bytes go up to the client), and resends its own segments until they are
// acknowledged.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "morvane_headset/udp_session.h"
#include "morvane_headset/udp_wire.h"
#include "transport.h"
#include "udp_socket.h"

namespace morvane_headset {

// ---- ReorderBuffer ----------------------------------------------------------

ReorderBuffer::Verdict ReorderBuffer::accept(std::int64_t sequence, ByteView bytes, Bytes& out) {
  // Anything below next_ was already delivered and anything in pending_ is already held, so both
  // count as duplicates; the transport still acknowledges them (see take).
  if (sequence < next_ || pending_.contains(sequence)) return Verdict::kDuplicate;
  if (sequence != next_) {
    // The sequence < next_ check above makes the difference non-negative before the unsigned cast.
    // With next_ = 10 and max_ahead_ = 100, sequence 110 is buffered and 111 is refused.
    if (static_cast<std::uint64_t>(sequence - next_) > max_ahead_) return Verdict::kTooFar;
    // A ByteView does not own its bytes, so the segment is copied to outlive the caller's buffer.
    pending_.emplace(sequence, Bytes(bytes.begin(), bytes.end()));
    return Verdict::kBuffered;
  }
  // An in-order segment is appended to out, which may already hold earlier bytes not yet consumed.
  // Any buffered run that continues from it then follows.
  out.insert(out.end(), bytes.begin(), bytes.end());
  ++next_;
  // The loop walks pending_ from its first entry and stops at the first gap. With next_ = 5 and
  // pending_ holding 5, 6 and 8, it appends 5 and 6, leaves next_ at 7 and keeps 8.
  for (auto it = pending_.begin(); it != pending_.end() && it->first == next_; it = pending_.erase(it)) {
    out.insert(out.end(), it->second.begin(), it->second.end());
    ++next_;
  }
  return Verdict::kDelivered;
}

// ---- SendWindow -------------------------------------------------------------

Bytes SendWindow::add(ByteView segment, SessionClock::time_point now) {
  // Sequences are handed out consecutively from the value given at construction, one per segment,
  // the hello included.
  const std::int64_t sequence = next_++;
  Bytes datagram = encode_client_data(sequence, segment);
  // Each segment starts with first_timeout_ as its timeout and is first due at now +
  // first_timeout_. first_sent stays fixed for the give-up check in pump.
  segments_.emplace(sequence, Segment{datagram, now, now + first_timeout_, first_timeout_});
  return datagram;
}

// Returns true only when the sequence was still outstanding; acks for unknown or already removed
// sequences change nothing.
bool SendWindow::acknowledge(std::int64_t sequence) { return segments_.erase(sequence) > 0; }

std::vector<Bytes> SendWindow::due(SessionClock::time_point now) {
  std::vector<Bytes> out;
  for (auto& [sequence, segment] : segments_) {
    // A segment whose resend time equals now counts as due. Each resend doubles the timeout,
    // capped at max_timeout_. With a first timeout of 200 ms and a max of 1 s, sends come 200,
    // 400, 800, 1000, 1000 ms apart.
    if (segment.resend_at > now) continue;
    out.push_back(segment.datagram);
    segment.timeout = std::min(segment.timeout * 2, max_timeout_);
    segment.resend_at = now + segment.timeout;
  }
  return out;
}

// Scans every outstanding segment. It is empty when nothing waits for an ack, and then pump waits
// for the caller's deadline alone.
std::optional<SessionClock::time_point> SendWindow::next_due() const {
  std::optional<SessionClock::time_point> earliest;
  for (const auto& [sequence, segment] : segments_) {
    if (!earliest || segment.resend_at < *earliest) earliest = segment.resend_at;
  }
  return earliest;
}

// Gives the earliest first send among unacknowledged segments. pump compares its age with give_up,
// so one segment that is never acknowledged ends the session however often it was resent.
std::optional<SessionClock::time_point> SendWindow::oldest_first_sent() const {
  std::optional<SessionClock::time_point> oldest;
  for (const auto& [sequence, segment] : segments_) {
    if (!oldest || segment.first_sent < *oldest) oldest = segment.first_sent;
  }
  return oldest;
}

// ---- The UDP transport ------------------------------------------------------

namespace {

using Clock = SessionClock;

// Requested as SO_RCVBUF in make_udp_transport_on so the kernel can hold bursts between receive
// calls; the kernel may round or cap it.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
// Datagrams per recvmmsg call; slots_ holds kBatch slots of kSlotBytes each, 128 KiB in all.
constexpr std::size_t kBatch = 64;
// Room for the largest server datagram this session expects, with margin.
constexpr std::size_t kSlotBytes = 2048;
// How long close() keeps going to get the client's last segments acknowledged.
constexpr std::chrono::milliseconds kLinger{1000};
// Scales the uniform [0, 1) draw so it can be compared with drop_percent, which is given in
// percent.
constexpr double kPercent = 100.0;

// Rounds up to whole milliseconds so poll does not wake just short of `until` and spin. The result
// is clamped to 0 for a past time and to 2^30 so it fits poll's int timeout.
int wait_ms(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Sent segments go through window_ and pump resends them until acknowledged. Server data goes
// through reorder_ into ready_, and receive hands ready_ out. Resends and acks happen only while
// receive or close is pumping, since there is no background timer.
class UdpTransport final : public detail::Transport {
 public:
  // random_ takes drop_seed when one is given, so simulated drops repeat from run to run;
  // otherwise each transport draws a fresh seed.
  UdpTransport(detail::UdpSocket socket, std::string peer, const UdpOptions& options)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        options_(options),
        window_(0, options.first_resend, options.max_resend),
        random_(options.drop_seed.value_or(std::random_device{}())),
        slots_(kBatch * kSlotBytes) {}

  // close() lingers up to kLinger for acknowledgements, so destroying a transport with outstanding
  // segments can block for about a second.
  ~UdpTransport() override { close(); }

  // The tag and key are stored before the hello goes out because take() checks every server data
  // segment and close notice against them.
  Status send_hello(ByteView hello, std::optional<SessionTag> session) override {
    if (!session) return Status::failure("a UDP session needs a tagged hello (with tag and key)");
    if (hello_sent_) return Status::failure("the hello was already sent");
    if (hello.empty() || hello.size() > kMaxHelloSegmentBytes) {
      return Status::failure("hello of " + std::to_string(hello.size()) + " bytes does not fit one segment (" +
                             std::to_string(kMaxHelloSegmentBytes) + ")");
    }
    session_ = *session;
    hello_sent_ = true;
    // The hello takes the window's first sequence and is resent like any other segment until
    // acknowledged.
    return transmit(window_.add(hello, Clock::now()));
  }

  Status send(ByteView bytes) override {
    // After the socket closes, the reason in ended_ is returned when there is one.
    if (!socket_.open()) return Status::failure(ended_.empty() ? "not connected" : ended_);
    if (!hello_sent_) return Status::failure("the hello must come first on a UDP session");
    // An empty request is not sent at all and uses up no sequence.
    if (bytes.empty()) return {};
    if (bytes.size() > kMaxClientSegmentBytes) {
      return Status::failure("request of " + std::to_string(bytes.size()) + " bytes does not fit one UDP segment (" +
                             std::to_string(kMaxClientSegmentBytes) + ")");
    }
    return transmit(window_.add(bytes, Clock::now()));
  }

  // Buffered bytes come before an end or error, so data the server sent before closing still
  // reaches the caller. The end is reported only once ready_ is empty.
  detail::TransportReceive receive(std::span<std::uint8_t> into, Clock::time_point deadline) override {
    for (;;) {
      if (ready_begin_ < ready_.size()) return hand_out(into);
      if (error_) return Event{*error_};
      if (!ended_.empty()) return Event{Closed{ended_}};
      // pump returns nothing when it made progress or recorded an end, so the loop checks the
      // state above again.
      if (std::optional<Event> stop = pump(deadline)) return std::move(*stop);
    }
  }

  void close() override {
    if (!socket_.open()) return;
    // Give the last requests (a CloseVideo, say) a chance to be acknowledged.
    const Clock::time_point linger_end = Clock::now() + kLinger;
    // Lingering stops once the window is empty, the session has ended or failed, or kLinger has
    // passed. It also stops when pump reports a timeout, which it does once linger_end is reached.
    while (ended_.empty() && !error_ && window_.outstanding() > 0 && Clock::now() < linger_end) {
      if (pump(linger_end)) break;
      // Bytes that arrive meanwhile are acknowledged and then not needed.
      ready_.clear();
      ready_begin_ = 0;
    }
    // The close datagram goes out only if the server has not ended the session; its send result is
    // ignored because the socket is closed next.
    if (ended_.empty()) (void)socket_.send(encode_close());
    socket_.close();
  }

  std::optional<UdpStats> udp_stats() const override { return stats_; }

 private:
  // Any send failure becomes error_, so the next receive reports it as a Closed event.
  // UdpSocket::send already treats a full send buffer as success.
  Status transmit(const Bytes& datagram) {
    Status sent = socket_.send(datagram);
    if (!sent) error_ = Closed{sent.message()};
    return sent;
  }

  // Copies as much as fits and advances ready_begin_ instead of erasing the front. A 10-byte
  // backlog read 4 bytes at a time moves ready_begin_ to 4, then 8, then resets everything at 10.
  std::size_t hand_out(std::span<std::uint8_t> into) {
    const std::size_t count = std::min(into.size(), ready_.size() - ready_begin_);
    std::memcpy(into.data(), ready_.data() + ready_begin_, count);
    ready_begin_ += count;
    if (ready_begin_ == ready_.size()) {
      ready_.clear();
      ready_begin_ = 0;
    }
    return count;
  }

  // One round: resends what is due, takes a batch of datagrams (waiting
  // until `deadline` or the next resend if there is none), acknowledges.
  // Returns an event only for a timeout; session ends go to ended_/error_.
  std::optional<Event> pump(Clock::time_point deadline) {
    // The give-up check comes first. If the oldest unacknowledged segment was first sent more than
    // give_up ago, the session ends before anything else is tried.
    const Clock::time_point now = Clock::now();
    if (const auto oldest = window_.oldest_first_sent(); oldest && now - *oldest > options_.give_up) {
      ended_ = "the server acknowledged nothing for " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - *oldest).count()) + " ms";
      return std::nullopt;
    }
    // Every resend counts in stats_.resends; when a send fails, transmit has already set error_.
    for (const Bytes& datagram : window_.due(now)) {
      ++stats_.resends;
      if (!transmit(datagram)) return std::nullopt;
    }
    const int received = receive_batch();
    if (received < 0) return std::nullopt;
    if (received > 0) {
      // After a non-empty batch, acks wait unless the batch list is full or there are bytes for
      // the caller. One ack datagram can thus cover several batches.
      if (acks_.size() >= kMaxAckSequences || ready_begin_ < ready_.size()) flush_acks();
      return std::nullopt;
    }
    // An empty batch means the socket is drained, so all pending acks go out before any wait.
    flush_acks();
    if (error_ || !ended_.empty()) return std::nullopt;
    Clock::time_point until = deadline;
    if (const auto due = window_.next_due()) until = std::min(until, *due);
    // The deadline is checked after receiving and flushing, so a deadline already passed still
    // gets one non-blocking read before Timeout.
    if (now >= deadline) return Event{Timeout{}};
    pollfd waiter{socket_.fd(), POLLIN, 0};
    // poll wakes for incoming data or at the next resend time, whichever comes first. After EINTR,
    // the next round simply tries again.
    const int ready = ::poll(&waiter, 1, wait_ms(until));
    if (ready < 0 && errno != EINTR) error_ = Closed{"poll failed: " + detail::os_error(errno)};
    // When poll ends for a resend before the deadline, nothing is returned, so the next round
    // performs the resend.
    if (ready == 0 && Clock::now() >= deadline) return Event{Timeout{}};
    return std::nullopt;
  }

  // Takes up to a batch of datagrams; the count, or -1 when the session ended.
  int receive_batch() {
    // The headers are rebuilt on every call because recvmmsg writes msg_len and msg_flags into
    // them; each iovec points at its own slot in slots_.
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    std::memset(messages, 0, sizeof messages);
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = iovec{slots_.data() + i * kSlotBytes, kSlotBytes};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT makes this return at once; waiting is left to poll in pump.
    const int count = ::recvmmsg(socket_.fd(), messages, kBatch, MSG_DONTWAIT, nullptr);
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      // On a connected UDP socket, an ICMP port-unreachable shows up as ECONNREFUSED on a later
      // receive. That ends the session rather than failing it.
      if (errno == ECONNREFUSED) {
        ended_ = "nothing answers on " + peer_ + " (port unreachable)";
      } else {
        error_ = Closed{"receive failed: " + detail::os_error(errno)};
      }
      return -1;
    }
    // Processing stops at the first datagram that ends or fails the session, and the rest of the
    // batch is left unprocessed.
    for (int i = 0; i < count && ended_.empty() && !error_; ++i) {
      ++stats_.datagrams;
      // Simulated loss happens before decoding. With drop_percent 5, a draw below 0.05 drops the
      // datagram, which is counted only in datagrams and dropped.
      if (options_.drop_percent > 0 && drop_(random_) * kPercent < options_.drop_percent) {
        ++stats_.dropped;
        continue;
      }
      // A datagram longer than kSlotBytes is truncated by the kernel and flagged; it is counted as
      // other and not decoded.
      if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++stats_.other;
        continue;
      }
      // The slot for datagram i starts i * kSlotBytes into slots_, and msg_len is its received
      // length.
      process(ByteView(slots_).subspan(static_cast<std::size_t>(i) * kSlotBytes, messages[i].msg_len));
    }
    return error_ || !ended_.empty() ? -1 : count;
  }

  // A datagram that fails to decode ends the session with a ProtocolError, before any tag or key
  // check.
  void process(ByteView bytes) {
    Result<ServerDatagram> datagram = decode_server_datagram(bytes);
    if (!datagram) {
      error_ = ProtocolError{"datagram from the server: " + datagram.error()};
      return;
    }
    // Dispatches the decoded alternative to the take overloads below; alternatives without their
    // own overload fall to the template.
    std::visit([this](const auto& value) { take(value); }, *datagram);
  }

  void take(const ServerData& data) {
    // Segments for another session are counted and ignored, neither delivered nor acknowledged.
    if (data.key != session_.key || data.tag != session_.tag) {
      ++stats_.foreign;
      return;
    }
    ++stats_.data_segments;
    if (data.send_count > 1) ++stats_.server_resends;
    // Bytes delivered in order are appended straight to ready_, behind any the caller has not yet
    // taken.
    switch (reorder_.accept(data.sequence, data.bytes, ready_)) {
      case ReorderBuffer::Verdict::kTooFar:
        return;  // not kept, so not acknowledged: the server sends it again
      case ReorderBuffer::Verdict::kDuplicate:
        ++stats_.duplicates;
        break;
      case ReorderBuffer::Verdict::kBuffered:
        ++stats_.out_of_order;
        break;
      case ReorderBuffer::Verdict::kDelivered:
        break;
    }
    // Duplicates and buffered segments are acknowledged just like delivered ones, so the server
    // stops resending them.
    acks_.push_back(data.sequence);
    if (acks_.size() >= kMaxAckSequences) flush_acks();
  }
  void take(const ServerAck& ack) {
    // acknowledge ignores unknown sequences, so a repeated ack has no effect.
    for (std::int64_t sequence : ack.sequences) window_.acknowledge(sequence);
  }
  void take(const KeepAlive&) { ++stats_.keep_alives; }
  void take(const SessionClosed& closed) {
    if (closed.key != session_.key || closed.tag != session_.tag) {
      ++stats_.foreign;
      return;
    }
    // A matching close ends the session; receive reports it once ready_ is drained.
    ended_ = "server closed the session";
  }
  // Announces, probe replies and unknown codes land here, counted and otherwise ignored.
  template <class Other>
  void take(const Other&) {
    ++stats_.other;
  }

  void flush_acks() {
    // acks_ goes out in chunks of at most kMaxAckSequences; with the limit at 128, 300 sequences
    // go as 128, 128 and 44.
    for (std::size_t at = 0; at < acks_.size(); at += kMaxAckSequences) {
      const std::size_t count = std::min(kMaxAckSequences, acks_.size() - at);
      ++stats_.acks_sent;
      if (!transmit(encode_client_ack(std::span<const std::int64_t>(acks_).subspan(at, count)))) break;
    }
    // acks_ is cleared even after a failed send, since error_ then ends the session.
    acks_.clear();
  }

  detail::UdpSocket socket_;
  std::string peer_;
  UdpOptions options_;
  SessionTag session_;
  bool hello_sent_ = false;
  // Built in the constructor to start at sequence 0 with the first and maximum resend timeouts
  // from the options.
  SendWindow window_;
  ReorderBuffer reorder_;
  // Server bytes in order, not yet handed to the client: ready_[ready_begin_, end).
  Bytes ready_;
  std::size_t ready_begin_ = 0;
  // Sequences taken but not yet acknowledged, emptied by each flush.
  std::vector<std::int64_t> acks_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> drop_{0.0, 1.0};
  // The kBatch receive slots, reused by every recvmmsg call, so views into them last only until
  // the next batch.
  Bytes slots_;
  UdpStats stats_;
  // Why the session is over (the server closed it, or went away), once it is.
  std::string ended_;
  // A failure that ends the session with this event.
  std::optional<Event> error_;
};

}  // namespace

// Resolves the host to its first address and opens an unconnected socket of that family;
// connecting is left to make_udp_transport_on.
Result<std::unique_ptr<detail::Transport>> detail::make_udp_transport(const std::string& host, std::uint16_t port,
                                                                      const UdpOptions& options) {
  Result<SocketAddress> server = resolve_udp(host, port);
  if (!server) return server.status();
  Result<UdpSocket> socket = UdpSocket::toward(*server, false);
  if (!socket) return socket.status();
  return make_udp_transport_on(std::move(socket).value(), *server, options);
}

Result<std::unique_ptr<detail::Transport>> detail::make_udp_transport_on(UdpSocket socket, const SocketAddress& server,
                                                                         const UdpOptions& options) {
  // Connecting lets send go out without an address, makes the kernel drop datagrams from other
  // sources and lets port-unreachable errors surface as ECONNREFUSED.
  if (::connect(socket.fd(), server.get(), server.length) != 0) {
    return Status::failure("cannot address " + server.text() + ": " + os_error(errno));
  }
  // Non-blocking mode lets UdpSocket::send return on a full send buffer instead of waiting.
  const int size = kReceiveBufferBytes;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Transport>(std::make_unique<UdpTransport>(std::move(socket), server.text(), options));
}

}  // namespace morvane_headset
