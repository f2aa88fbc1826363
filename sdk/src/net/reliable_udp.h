// Reliable delivery over UDP: each direction of a UDP session is a byte
// stream cut into numbered segments of at most 1024 bytes. The server
// acknowledges what arrives, resends what is not acknowledged after an
// adaptive time-out, and paces its sending with a loss-driven rate factor.
//
// Everything here runs on the UDP worker thread and touches only the
// session's ReliableUdpState, so it needs no lock; the session list itself
// is guarded by g_sessionMutex (session.h). Time comes in as `now`
// (monotonic microseconds) so tests drive it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "net/sock_addr.h"

namespace morvane {

enum UdpSendState : int32_t {
  UdpSendState_NotSend = 0,     // never handed to a socket, or handed back
  UdpSendState_WaitSend = 1,    // on a socket's output queue, not yet transmitted
  UdpSendState_SendNoAck = 2,   // transmitted, not acknowledged
  UdpSendState_AckConfirm = 3,  // acknowledged; recycled at the end of the I/O pass
};
const char* UdpSendStateName(int32_t state);

inline constexpr size_t kUdpSegmentDataBytes = 1024;

struct UdpSegment {
  int32_t state = UdpSendState_NotSend;
  int64_t lastSendUs = 0;
  int64_t firstSendUs = 0;  // 0: never transmitted
  int64_t sequence = 0;
  int64_t messageNumber = 0;
  int32_t messageLength = 0;
  int32_t length = 0;  // 1 to 1024
  int32_t sendCount = 0;
  int32_t lossMark = 0;     // 0 not counted, 1 counted as sent, 2 counted as lost or excluded
  bool fastResent = false;  // already resent because later segments arrived
  uint8_t data[kUdpSegmentDataBytes];
};

struct RateController {
  float factor = 0.8f;  // kept in [0.1, 1.0]
  int32_t sent = 0;
  int32_t lost = 0;
  int64_t holdOffEndUs = 0;
  int64_t lastAdjustUs = 0;  // 0: never
};

struct TimeoutController {
  int64_t level = 2;
  int64_t cap = 18;
  int32_t quietScore = 0;
  int64_t maxRttUs = 0;
  int64_t ackSamples = 0;
  int64_t smoothedRttUs = 0;  // of first transmissions only; 0: no sample yet
};

struct ReorderEntry {
  int64_t sequence = 0;
  int64_t arrivalUs = 0;
  std::vector<uint8_t> bytes;
};

struct ReliableUdpState {
  // Send side.
  std::deque<std::unique_ptr<UdpSegment>> sendList;  // ascending sequence
  std::vector<std::unique_ptr<UdpSegment>> pool;
  int64_t nextSequence = 0;
  int64_t nextMessage = 0;
  int32_t notSent = 0;
  int32_t errorCount = 0;         // consecutive send errors
  bool peerAcknowledged = false;  // a first acknowledgement arrived
  // Receive side.
  std::vector<int64_t> ackList;      // sequences to acknowledge, in arrival order
  std::deque<ReorderEntry> reorder;  // sorted by sequence
  int64_t nextExpected = 0;
  std::vector<uint64_t> seenBitmap;  // duplicate bitmap
  int64_t bitmapBase = 0;            // word index of seenBitmap[0]
  RateController rate;
  TimeoutController timeout;

  // Segments handed to a socket or transmitted and not yet acknowledged.
  size_t InFlight() const { return sendList.size() - static_cast<size_t>(notSent); }
};

// Empties every list, the bitmap and the counters (a session reset).
void ResetReliableState(ReliableUdpState& s);

// Cuts a message into segments appended to the send list.
void UdpEnqueue(ReliableUdpState& s, std::span<const uint8_t> message);

// A datagram waiting on a UDP socket's output queue.
struct QueuedDatagram {
  SockAddr to{};
  std::vector<uint8_t> bytes;
  int64_t segmentSequence = -1;  // -1: not a data segment
  uint64_t sessionNumber = 0;    // 0: tied to no session
};

// What a session stamps on its data segments.
struct UdpSessionIdentity {
  uint32_t sessionKey = 0;
  int32_t initTag = 0;
  uint64_t sessionNumber = 0;
  SockAddr peer{};
};

enum class SendPassResult { kDone, kReset };

// One send pass: resets when a segment stayed unacknowledged 20 s after its
// first transmission; adjusts the rate every 200 ms; queues acknowledgements
// and due segments on `queue` within the budget the queue's length and the
// rate factor leave.
SendPassResult UdpSendPass(ReliableUdpState& s, const UdpSessionIdentity& id, std::deque<QueuedDatagram>& queue,
                           int64_t now);

// The segment with `sequence`, or null (binary search in the send list).
UdpSegment* FindSegment(ReliableUdpState& s, int64_t sequence);

// Applies acknowledgements; unknown sequences are ignored.
void UdpOnAck(ReliableUdpState& s, std::span<const int64_t> sequences, int64_t now);

enum class DataVerdict { kAccepted, kAbort };
// A client data segment (sequence, declared length, the bytes that followed
// the header). In-order bytes are appended to `stream`. kAbort: malformed or
// far outside the window; the session ends with the closed notice.
DataVerdict UdpOnDataSegment(ReliableUdpState& s, int64_t sequence, int32_t length, std::span<const uint8_t> bytes,
                             std::vector<uint8_t>& stream, int64_t now);

// Duplicate bitmap test-and-set: true when `sequence` was new.
bool TestAndSetSeen(ReliableUdpState& s, int64_t sequence);

// Moves acknowledged segments from the send list to the pool.
void UdpRecycleAcked(ReliableUdpState& s);

// Faster loss recovery, on by default: a segment is resent at once when
// three later ones were acknowledged, and the resend time-out starts from
// the measured round trip instead of a fixed second. The environment
// variable MORVANE_UDP_RECOVERY=classic turns both off (benchmarks compare).
bool UdpFastRecovery();
void SetUdpFastRecoveryForTesting(bool on);

void UdpRateUpdate(ReliableUdpState& s, int64_t now);
// The resend time-out in microseconds, adapting the level.
int64_t UdpResendTimeout(ReliableUdpState& s, int64_t now);

}  // namespace morvane
