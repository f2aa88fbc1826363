// The scripted UDP session server (see udp_bridge.h).
#include "support/udp_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "morvane_relay_sim/relay_wire.h"
#include "support/udp_frames.h"
#include "support/udp_peer.h"

namespace morvane_headset::test {
namespace {

using Clock = std::chrono::steady_clock;

// Each TCP read is cut into segments of at most this many bytes.
constexpr std::size_t kSegmentBytes = 1024;
// TCP reading pauses while this many segments wait for acknowledgement, which bounds what a client
// that stops acking can pile up.
constexpr std::size_t kMaxUnacknowledged = 4096;
// An unacknowledged segment is sent again once its last send is this old.
constexpr std::chrono::milliseconds kResendAfter{30};
// Poll timeout of one step, so resends are checked at about this pace; wait_for_close sleeps this
// long between checks.
constexpr int kPollMs = 5;

// No bounds check: the caller must ensure at + width <= size.
std::uint64_t le(const Bytes& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

// One client session: UDP data segments are acked, put back in order and written into a TCP
// connection to the test server, and bytes from that TCP connection are cut into numbered segments
// that are resent until acked. Each write to record_ takes the shared mutex.
class Session {
 public:
  Session(int udp_fd, std::uint16_t tcp_port, const ScriptFaults& faults, std::mutex& mutex, BridgeRecord& record)
      : udp_(udp_fd), tcp_port_(tcp_port), faults_(faults), mutex_(mutex), record_(record) {
    ignore_left_ = faults.ignore_client_segments;
  }
  ~Session() {
    if (tcp_ >= 0) ::close(tcp_);
  }

  // TCP is polled only while it is open, the session is still up and the unacked window has room;
  // an fd of -1 makes poll skip that slot. The session closes once TCP has ended and every segment
  // is acked.
  void step() {
    pollfd fds[2] = {{udp_, POLLIN, 0}, {-1, POLLIN, 0}};
    if (tcp_ >= 0 && !session_closed_ && unacked_.size() < kMaxUnacknowledged) fds[1].fd = tcp_;
    ::poll(fds, 2, kPollMs);
    if ((fds[0].revents & POLLIN) != 0) read_udp();
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_tcp();
    if (tcp_eof_ && unacked_.empty() && !session_closed_) close_session();
    resend();
  }

 private:
  // Nothing is sent until a datagram has given a client address; replies go to the latest sender.
  void to_client(const Bytes& datagram) {
    if (!have_client_) return;
    ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
  }

  void read_udp() {
    Bytes buffer(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(udp_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
      // Drains every queued datagram without blocking until recvfrom fails.
      if (n < 0) return;
      const Bytes datagram(buffer.begin(), buffer.begin() + n);
      // Relay-wrapped datagrams are checked first and never change the client address.
      if (relay_datagram(datagram)) continue;
      client_ = from;
      have_client_ = true;
      {
        std::lock_guard lock(mutex_);
        record_.client_ports.insert(ntohs(from.sin_port));
      }
      if (handshake(datagram)) continue;
      handle(datagram);
    }
  }

  // A wrapped datagram from a relay: recorded, never answered.
  bool relay_datagram(const Bytes& d) {
    const std::optional<Bytes> frame = morvane_relay_sim::unwrap_datagram(d, morvane_relay_sim::server_receive_key());
    if (!frame) return false;
    std::lock_guard lock(mutex_);
    const auto code = static_cast<std::uint32_t>(le(*frame, 0, 4));
    // Peer address: int32 family flag 0, 4 address bytes, port in network order.
    if (code == kPeerAddressCode && frame->size() == 8 + 10 && le(*frame, 8, 4) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, frame->data() + 12, text, sizeof text);
      record_.peer_addresses.push_back(std::string(text) + ":" + std::to_string((*frame)[16] << 8 | (*frame)[17]));
    } else {
      ++record_.other_relay_datagrams;
    }
    return true;
  }

  // A P2P handshake: B16 ID, str GUID, str name, str password, int32 flag.
  bool handshake(const Bytes& d) {
    // The 16-byte ID follows the 8-byte header at offsets 8 to 23, and the strings start after it.
    if (d.size() < 8 || static_cast<std::uint32_t>(le(d, 0, 4)) != kHandshakeCode) return false;
    std::size_t at = 8 + 16;
    std::string strings[3];
    for (std::string& text : strings) {
      // A malformed handshake is counted as bad but still returns true, so it never reaches
      // handle().
      if (at + 8 > d.size()) {
        bad(record_.bad_segments);
        return true;
      }
      const std::size_t length = le(d, at, 8);
      at += 8;
      if (length > d.size() - at) {
        bad(record_.bad_segments);
        return true;
      }
      text.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
    // The flag must end the datagram exactly; trailing bytes make it malformed.
    if (at + 4 != d.size()) {
      bad(record_.bad_segments);
      return true;
    }
    const auto flag = static_cast<std::int32_t>(le(d, at, 4));
    {
      std::lock_guard lock(mutex_);
      record_.handshake_flags.push_back(flag);
      // The ID is recorded up to its first zero byte.
      record_.handshake_ids.emplace_back(d.begin() + 8, std::find(d.begin() + 8, d.begin() + 24, 0));
      record_.handshake_passwords.push_back(strings[2]);
    }
    // Without a scripted result, handshakes are recorded but never answered.
    if (!faults_.handshake_result) return true;
    Bytes id(16, 0);
    // At most 15 bytes are copied, so the 16-byte ID always ends in a zero.
    std::copy_n(faults_.server_id.begin(), std::min<std::size_t>(faults_.server_id.size(), 15), id.begin());
    if (faults_.relay_only_replies) {
      // With relay_only_replies, an extra reply carrying 0, 3, 0 goes out before the normal one.
      to_client(datagram(kHandshakeReplyCode, Wire().raw(id).i32(0).i32(3).i32(0).str(faults_.server_name)));
    }
    Wire reply;
    // The second field is 2 when the client's flag is non-zero and 1 otherwise, followed by the
    // scripted result.
    reply.raw(id).i32(flag != 0 ? 2 : 1).i32(*faults_.handshake_result).i32(0).str(faults_.server_name);
    to_client(datagram(kHandshakeReplyCode, reply));
    return true;
  }

  void handle(const Bytes& d) {
    // The length field must equal the bytes after the 8-byte header; a mismatch is counted and
    // dropped. A valid datagram with an unknown code is ignored.
    if (d.size() < 8 || le(d, 4, 4) != d.size() - 8) return bad(record_.bad_segments);
    const auto code = static_cast<std::uint32_t>(le(d, 0, 4));
    if (code == kClientDataCode) return client_data(d);
    if (code == kClientAckCode) return client_ack(d);
    if (code == kCloseCode) {
      std::lock_guard lock(mutex_);
      // closed is true only for a close with no payload. Shutting the TCP write side passes
      // end-of-stream to the server while its replies can still be read.
      record_.closed = d.size() == 8;
      if (tcp_ >= 0) ::shutdown(tcp_, SHUT_WR);
    }
  }

  void bad(std::uint64_t& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
  }

  void client_data(const Bytes& d) {
    // Data header: 8 bytes, then i64 sequence, i32 length, i32 reserved (must be 0), then exactly
    // length bytes.
    if (d.size() < 24) return bad(record_.bad_segments);
    const auto sequence = static_cast<std::int64_t>(le(d, 8, 8));
    const auto length = static_cast<std::int32_t>(le(d, 16, 4));
    const auto reserved = static_cast<std::int32_t>(le(d, 20, 4));
    if (length < 1 || static_cast<std::size_t>(length) != d.size() - 24 || reserved != 0) {
      return bad(record_.bad_segments);
    }
    const Bytes bytes(d.begin() + 24, d.end());
    {
      std::lock_guard lock(mutex_);
      record_.client_sequences.push_back(sequence);
      // Later segments must carry one client frame each.
      if (sequence > 0 && (bytes.size() > kSegmentBytes || le(bytes, 0, 4) != kClientFrameCode)) ++record_.bad_segments;
    }
    // ignore_client_segments drops the first N valid segments without ack or delivery, so the
    // client has to resend them; they are still recorded.
    if (ignore_left_ > 0) {
      --ignore_left_;
      return;
    }
    // Every accepted segment is acked, old or duplicate ones too, so a lost ack is repaired by the
    // next resend.
    to_client(server_ack({sequence}));
    // Segments below expected_ were already delivered, and emplace keeps the first copy of an
    // early duplicate. With expected_ 3 and 5 pending, receiving 3 delivers only 3; receiving 4
    // then delivers 4 and 5.
    if (sequence >= expected_) pending_.emplace(sequence, bytes);
    while (!pending_.empty() && pending_.begin()->first == expected_) {
      deliver(pending_.begin()->second);
      pending_.erase(pending_.begin());
      ++expected_;
    }
  }

  void deliver(const Bytes& bytes) {
    // The first delivered segment is the hello: its tag and key are read, the TCP connection is
    // opened, and the hello itself is forwarded.
    if (tcp_ < 0) {
      {
        std::lock_guard lock(mutex_);
        record_.handshakes_before_hello = record_.handshake_flags.size();
      }
      // The hello: its last eight bytes are the tag and the key.
      tag_ = static_cast<std::int32_t>(le(bytes, bytes.size() - 8, 4));
      key_ = static_cast<std::uint32_t>(le(bytes, bytes.size() - 4, 4));
      {
        std::lock_guard lock(mutex_);
        record_.tag = tag_;
        record_.key = key_;
      }
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in server = UdpPeer::loopback(tcp_port_);
      if (::connect(tcp_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        throw std::runtime_error("bridge cannot reach the test server");
      }
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(tcp_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      // A failed TCP send drops the rest of this segment.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void client_ack(const Bytes& d) {
    std::lock_guard lock(mutex_);
    ++record_.ack_datagrams;
    if (d.size() < 16) {
      ++record_.bad_acks;
      return;
    }
    const auto kind = static_cast<std::int32_t>(le(d, 8, 4));
    const auto count = static_cast<std::int32_t>(le(d, 12, 4));
    // Header, kind 1, count from 1 to 128, then count i64 sequences; any mismatch counts the whole
    // datagram as bad and applies none of it.
    if (kind != 1 || count < 1 || count > 128 || d.size() != 16 + 8 * static_cast<std::size_t>(count)) {
      ++record_.bad_acks;
      return;
    }
    for (std::int32_t i = 0; i < count; ++i) {
      const auto sequence = static_cast<std::int64_t>(le(d, 16 + 8 * static_cast<std::size_t>(i), 8));
      // A sequence never sent is counted as bad but is still recorded and erased.
      if (sequence < 0 || sequence >= next_sequence_) ++record_.bad_acks;
      record_.acknowledged.insert(sequence);
      unacked_.erase(sequence);
    }
  }

  void read_tcp() {
    Bytes buffer(64 * 1024);
    const ssize_t n = ::recv(tcp_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // End-of-stream or a hard error closes TCP; step() closes the session once every segment is
    // acked.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      tcp_eof_ = true;
      ::close(tcp_);
      tcp_ = -1;
      return;
    }
    if (n < 0) return;
    // A 2500-byte read becomes segments of 1024, 1024 and 452 bytes. The loop stops as soon as the
    // session closes, and the rest of the read is dropped.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n) && !session_closed_; at += kSegmentBytes) {
      const std::size_t end = std::min<std::size_t>(at + kSegmentBytes, static_cast<std::size_t>(n));
      new_segment(
          Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.begin() + static_cast<std::ptrdiff_t>(end)));
      // A negative close_session_after turns this off; otherwise the session closes once that many
      // bytes have been segmented.
      if (faults_.close_session_after >= 0 && sent_bytes_ >= faults_.close_session_after) close_session();
    }
    // A swap_pairs segment left without a partner at the end of a read is sent now instead of
    // waiting.
    if (held_) {
      to_client(*held_);
      held_.reset();
    }
  }

  void new_segment(Bytes bytes) {
    // Sequences start at 0, one per segment; resends reuse them.
    const std::int64_t sequence = next_sequence_++;
    sent_bytes_ += static_cast<std::int64_t>(bytes.size());
    const Bytes datagram = server_data(sequence, bytes, key_, tag_);
    // The segment is stored before the loss and reorder faults apply, so a dropped first send is
    // repaired by resend().
    unacked_[sequence] = Unacked{std::move(bytes), 1, Clock::now()};
    // foreign_segments sends a one-byte segment with the same sequence but key + 1 first.
    if (faults_.foreign_segments) to_client(server_data(sequence, Bytes{0x66}, key_ + 1, tag_));
    // Keep-alives go out at sequences 0, 100, 200 and so on.
    if (faults_.keep_alives && sequence % 100 == 0) to_client(keep_alive());
    // With lose_every n, the first send of sequences n-1, 2n-1, and so on is skipped.
    if (faults_.lose_every > 0 && (sequence + 1) % faults_.lose_every == 0) return;
    // swap_pairs holds each odd segment and sends it after its successor.
    if (faults_.swap_pairs) {
      if (held_) {
        to_client(datagram);
        to_client(*held_);
        held_.reset();
      } else {
        held_ = datagram;
      }
      return;
    }
    to_client(datagram);
    if (faults_.duplicate) to_client(datagram);
  }

  void resend() {
    const auto now = Clock::now();
    for (auto& [sequence, segment] : unacked_) {
      if (now - segment.last_sent < kResendAfter) continue;
      segment.last_sent = now;
      ++segment.send_count;
      // Each resend carries the incremented send_count.
      to_client(server_data(sequence, segment.bytes, key_, tag_, 0, 0, segment.send_count));
    }
  }

  void close_session() {
    session_closed_ = true;
    // Clearing unacked_ stops all resends and lets step() skip the close check from then on.
    unacked_.clear();
    to_client(session_closed(key_, tag_));
  }

  struct Unacked {
    Bytes bytes;
    std::int32_t send_count;
    Clock::time_point last_sent;
  };

  int udp_;
  std::uint16_t tcp_port_;
  const ScriptFaults& faults_;
  std::mutex& mutex_;
  BridgeRecord& record_;
  sockaddr_in client_{};
  bool have_client_ = false;
  int ignore_left_ = 0;
  int tcp_ = -1;
  bool tcp_eof_ = false;
  bool session_closed_ = false;
  std::uint32_t key_ = 0;
  std::int32_t tag_ = 0;
  std::int64_t expected_ = 0;
  std::map<std::int64_t, Bytes> pending_;
  std::int64_t next_sequence_ = 0;
  std::int64_t sent_bytes_ = 0;
  std::map<std::int64_t, Unacked> unacked_;
  std::optional<Bytes> held_;
};

}  // namespace

UdpBridge::UdpBridge(std::uint16_t tcp_port, ScriptFaults faults) : tcp_port_(tcp_port), faults_(faults) {
  udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = UdpPeer::loopback(0);
  socklen_t length = sizeof address;
  // A large receive buffer holds bursts of client datagrams between steps.
  const int size = 4 * 1024 * 1024;
  ::setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (udp_fd_ < 0 || ::bind(udp_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("bridge cannot bind");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

UdpBridge::~UdpBridge() {
  stop_ = true;
  thread_.join();
  ::close(udp_fd_);
}

// One Session serves the bridge for its whole life; stop_ is checked between steps, so the
// destructor's join waits for at most the current step.
void UdpBridge::run() {
  Session session(udp_fd_, tcp_port_, faults_, mutex_, record_);
  while (!stop_) session.step();
}

// Checks record_.closed under the lock every kPollMs until kPatience runs out.
bool UdpBridge::wait_for_close() const {
  const auto give_up = Clock::now() + kPatience;
  while (Clock::now() < give_up) {
    {
      std::lock_guard lock(mutex_);
      if (record_.closed) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return false;
}

// Returns a copy taken under the lock.
BridgeRecord UdpBridge::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace morvane_headset::test
