// The bookkeeping of a reliable UDP session, without I/O, and its options.
//
// The client's byte stream goes to the server in numbered segments (the
// first is the hello); the server acknowledges their sequences and the
// client resends what stays unacknowledged (SendWindow). The server's byte
// stream comes in numbered segments that may arrive out of order, twice or
// not at all; the client acknowledges every one it receives and hands the
// bytes on in sequence order exactly once (ReorderBuffer).
//
// Both classes are value types used from one thread; times are passed in,
// so their behaviour does not depend on the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "morvane_headset/wire.h"

namespace morvane_headset {

using SessionClock = std::chrono::steady_clock;

class ReorderBuffer {
 public:
  enum class Verdict {
    kDelivered,  // the next segment in order: its bytes (and any buffered ones it releases) were appended
    kBuffered,   // ahead of a gap: kept until the gap fills
    kDuplicate,  // already delivered or already buffered
    kTooFar,     // too far ahead to keep; not taken (and not to be acknowledged)
  };

  // Keeps at most `max_ahead` segments past the next expected one.
  explicit ReorderBuffer(std::int64_t first_sequence = 0, std::size_t max_ahead = 32768)
      : next_(first_sequence), max_ahead_(max_ahead) {}

  Verdict accept(std::int64_t sequence, ByteView bytes, Bytes& out);

  std::int64_t next_sequence() const { return next_; }
  std::size_t buffered() const { return pending_.size(); }

 private:
  std::int64_t next_;
  std::size_t max_ahead_;
  std::map<std::int64_t, Bytes> pending_;
};

class SendWindow {
 public:
  // Resend after `first_timeout`, doubling for every resend up to `max_timeout`.
  SendWindow(std::int64_t first_sequence, std::chrono::milliseconds first_timeout,
             std::chrono::milliseconds max_timeout)
      : next_(first_sequence), first_timeout_(first_timeout), max_timeout_(max_timeout) {}

  // Numbers the next segment and returns its datagram (C2S_Data), to send now.
  Bytes add(ByteView segment, SessionClock::time_point now);
  // Forgets an acknowledged segment; unknown and repeated sequences are ignored.
  // Returns whether it was outstanding.
  bool acknowledge(std::int64_t sequence);
  // Datagrams whose resend time has come, in sequence order; each gets its
  // next resend time (backed off).
  std::vector<Bytes> due(SessionClock::time_point now);

  std::size_t outstanding() const { return segments_.size(); }
  std::int64_t next_sequence() const { return next_; }
  // When the next resend is due, if anything is outstanding.
  std::optional<SessionClock::time_point> next_due() const;
  // When the oldest outstanding segment was first sent.
  std::optional<SessionClock::time_point> oldest_first_sent() const;

 private:
  struct Segment {
    Bytes datagram;
    SessionClock::time_point first_sent;
    SessionClock::time_point resend_at;
    std::chrono::milliseconds timeout;
  };
  std::int64_t next_;
  std::chrono::milliseconds first_timeout_;
  std::chrono::milliseconds max_timeout_;
  std::map<std::int64_t, Segment> segments_;
};

// How a Client runs a UDP session.
struct UdpOptions {
  // Share of received datagrams discarded at random before processing (0 to 100).
  double drop_percent = 0;
  // Seed of the drop choice; nothing: a random one.
  std::optional<std::uint64_t> drop_seed;
  // First resend of an unacknowledged segment, and the longest back-off.
  std::chrono::milliseconds first_resend{200};
  std::chrono::milliseconds max_resend{3200};
  // A segment of the client's unacknowledged this long ends the session.
  std::chrono::milliseconds give_up{10000};
};

// What a UDP session saw, for reports.
struct UdpStats {
  std::uint64_t datagrams = 0;       // received, before any drop
  std::uint64_t dropped = 0;         // discarded at random (--drop)
  std::uint64_t data_segments = 0;   // server segments taken (after drops)
  std::uint64_t duplicates = 0;      // of those, already delivered or buffered
  std::uint64_t out_of_order = 0;    // buffered ahead of a gap
  std::uint64_t server_resends = 0;  // segments with a send count above 1
  std::uint64_t foreign = 0;         // segments or notices of another session key or tag
  std::uint64_t keep_alives = 0;
  std::uint64_t other = 0;      // datagrams of other kinds
  std::uint64_t acks_sent = 0;  // acknowledgement datagrams
  std::uint64_t resends = 0;    // client segments sent again
};

}  // namespace morvane_headset
