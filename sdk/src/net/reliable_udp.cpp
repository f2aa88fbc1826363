/*
 * Implements the server side of the reliable UDP stream. UdpEnqueue cuts outgoing messages into
 * sequenced segments on the send list. UdpSendPass queues acknowledgements and fresh or overdue
 * segments on a socket's output queue. UdpOnAck marks segments acknowledged and feeds the
 * round-trip and fast-resend logic, and UdpRecycleAcked moves acknowledged segments to the pool
 * for reuse. Incoming data goes through UdpOnDataSegment, which deduplicates with a sliding
 * bitmap, reorders, and appends in-order bytes to the stream. The send pass calls UdpRateUpdate
 * every 200 ms and UdpResendTimeout once per pass, so the rate factor and the resend level adapt
 * only as passes run.
 */
#include "net/reliable_udp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "net/limits.h"
#include "net/udp_messages.h"

namespace morvane {
namespace {

// A segment still unacknowledged this long after its first transmission makes UdpSendPass return
// kReset for the whole session.
constexpr int64_t kUnacknowledgedResetUs = 20'000'000;
constexpr int64_t kRateUpdateEveryUs = 200'000;
// The send pass fills the socket queue only up to this many datagrams; with 40 already queued the
// budget is 160.
constexpr int kSocketQueueBudget = 200;
constexpr int kMaxSendsPerPass = 100;
constexpr float kMinFactor = 0.1f;
constexpr float kMaxFactor = 1.0f;
// A segment counted as sent and still unacknowledged this long after its last transmission is
// counted lost by UdpRateUpdate.
constexpr int64_t kLossAfterUs = 2'000'000;
// Round-trip samples above this are discarded.
constexpr int64_t kMaxRoundTripUs = 20'000'000;
// The receive window: a segment this far beyond the next expected one is
// still taken; further ones end the session.
constexpr int64_t kReceiveWindow = 0x40000;
// Duplicate bitmap: at most 2 MiB; when it grows beyond that its oldest
// 26214 words are dropped. Words beyond 524287 of the base count as seen.
constexpr size_t kBitmapMaxBytes = 2097152;
constexpr size_t kBitmapDropWords = 26214;
constexpr int64_t kBitmapMaxWord = 524287;
// Overdue stops counting at this value. The largest threshold UdpResendTimeout compares the count
// with is 18 * 100 / 40 = 45, so the cut never changes a decision.
constexpr int kMaxOverdueCount = 100;

// Fast recovery: the time-out base is this many smoothed round trips, within
// these bounds; each level adds half the base.
constexpr int64_t kRttBaseFactor = 4;
// A LAN's round trip is well under a millisecond, but a headset batches its
// acknowledgements and a busy socket queue delays them: below 50 ms the
// time-out fires on acknowledgements still on their way.
constexpr int64_t kMinRttBaseUs = 50'000;
constexpr int64_t kMaxRttBaseUs = 1'000'000;
constexpr int64_t kClassicBaseUs = 1'000'000;
constexpr int64_t kMaxRtoUs = 10'000'000;
// UdpOnAck fast-resends a segment once at least this many later sequences were acknowledged or
// already recycled.
constexpr int kFastResendAfter = 3;

// Relaxed order suffices: concurrent first reads of the environment store the same value.
std::atomic<int> g_fastRecovery{-1};  // -1: not read from the environment yet

float ClampFactor(float f) { return std::clamp(f, kMinFactor, kMaxFactor); }

// Without fast recovery, or before the first round-trip sample, the base is the fixed second.
// Otherwise it is four smoothed round trips clamped to [50 ms, 1 s]: 30 ms gives 120 ms, and 5 ms
// gives 50 ms.
int64_t RtoBase(const ReliableUdpState& s) {
  if (!UdpFastRecovery() || s.timeout.smoothedRttUs == 0) return kClassicBaseUs;
  return std::clamp(s.timeout.smoothedRttUs * kRttBaseFactor, kMinRttBaseUs, kMaxRttBaseUs);
}

// Each level adds half the base. With a 1 s base, level 2 gives 2 s and level 18 reaches the 10 s
// cap. A negative level counts as 0.
int64_t Rto(const ReliableUdpState& s, int64_t level) {
  const int64_t base = RtoBase(s);
  return std::min<int64_t>(base + base / 2 * std::max<int64_t>(level, 0), kMaxRtoUs);
}

// Counts transmitted, unacknowledged segments whose last send is older than the time-out of
// `level`, stopping at kMaxOverdueCount.
int Overdue(const ReliableUdpState& s, int64_t level, int64_t now) {
  const int64_t rto = Rto(s, level);
  int n = 0;
  for (const auto& seg : s.sendList) {
    if (seg->state == UdpSendState_SendNoAck && seg->lastSendUs + rto < now && ++n >= kMaxOverdueCount) break;
  }
  return n;
}

// Comparator for lower_bound; valid only because the send list stays in ascending sequence order.
bool BySequence(const std::unique_ptr<UdpSegment>& seg, int64_t sequence) { return seg->sequence < sequence; }

}  // namespace

// Only the exact value "classic" turns fast recovery off; an unset variable or any other value
// leaves it on. The environment is read once, and the cached value is returned after that.
bool UdpFastRecovery() {
  int on = g_fastRecovery.load(std::memory_order_relaxed);
  if (on < 0) {
    const char* mode = std::getenv("MORVANE_UDP_RECOVERY");
    on = mode != nullptr && std::strcmp(mode, "classic") == 0 ? 0 : 1;
    g_fastRecovery.store(on, std::memory_order_relaxed);
  }
  return on != 0;
}

void SetUdpFastRecoveryForTesting(bool on) { g_fastRecovery.store(on ? 1 : 0, std::memory_order_relaxed); }

const char* UdpSendStateName(int32_t state) {
  switch (state) {
    case UdpSendState_NotSend:
      return "UdpSendState_NotSend";
    case UdpSendState_WaitSend:
      return "UdpSendState_WaitSend";
    case UdpSendState_SendNoAck:
      return "UdpSendState_SendNoAck";
    case UdpSendState_AckConfirm:
      return "UdpSendState_AckConfirm";
    default:
      return "Unknown";
  }
}

void ResetReliableState(ReliableUdpState& s) { s = ReliableUdpState{}; }

// An empty message takes no message number and no segment. Otherwise one message number covers all
// its segments, each carrying the full message length: a 2500-byte message becomes segments of
// 1024, 1024 and 452 bytes with consecutive sequences.
void UdpEnqueue(ReliableUdpState& s, std::span<const uint8_t> message) {
  if (message.empty()) return;
  const int64_t number = s.nextMessage++;
  for (size_t at = 0; at < message.size(); at += kUdpSegmentDataBytes) {
    std::unique_ptr<UdpSegment> seg;
    // Segments recycled by UdpRecycleAcked are reused before allocating; every field used for
    // sending is set below either way.
    if (!s.pool.empty()) {
      seg = std::move(s.pool.back());
      s.pool.pop_back();
    } else {
      seg = std::make_unique<UdpSegment>();
    }
    const size_t n = std::min(kUdpSegmentDataBytes, message.size() - at);
    seg->state = UdpSendState_NotSend;
    seg->lastSendUs = 0;
    seg->firstSendUs = 0;
    seg->sequence = s.nextSequence++;
    seg->messageNumber = number;
    seg->messageLength = static_cast<int32_t>(message.size());
    seg->length = static_cast<int32_t>(n);
    seg->sendCount = 0;
    seg->lossMark = 0;
    std::memcpy(seg->data, message.data() + at, n);
    s.sendList.push_back(std::move(seg));
    // Each new segment is counted in notSent, which InFlight subtracts from the list size.
    ++s.notSent;
  }
}

UdpSegment* FindSegment(ReliableUdpState& s, int64_t sequence) {
  auto it = std::lower_bound(s.sendList.begin(), s.sendList.end(), sequence, BySequence);
  return it != s.sendList.end() && (*it)->sequence == sequence ? it->get() : nullptr;
}

SendPassResult UdpSendPass(ReliableUdpState& s, const UdpSessionIdentity& id, std::deque<QueuedDatagram>& queue,
                           int64_t now) {
  // Checked before anything is queued: a single segment first transmitted over 20 s ago and still
  // unacknowledged resets the session.
  for (const auto& seg : s.sendList) {
    if (seg->state == UdpSendState_SendNoAck && seg->firstSendUs > 0 &&
        now - seg->firstSendUs > kUnacknowledgedResetUs) {
      return SendPassResult::kReset;
    }
  }
  // A lastAdjustUs of 0 forces an update on the first pass.
  if (s.rate.lastAdjustUs == 0 || now - s.rate.lastAdjustUs > kRateUpdateEveryUs) {
    UdpRateUpdate(s, now);
    s.rate.lastAdjustUs = now;
  }
  // Example: 40 datagrams already queued and factor 0.8 give a budget of 160, n = 128, and m = 100
  // sends this pass. Only a queue of 200 or more gives n = 0, since the factor never drops below
  // 0.1.
  const int budget = std::max(0, kSocketQueueBudget - static_cast<int>(queue.size()));
  s.rate.factor = ClampFactor(s.rate.factor);
  const int n = static_cast<int>(std::ceil(budget * s.rate.factor));
  if (n == 0) return SendPassResult::kDone;
  const int m = std::min(n, kMaxSendsPerPass);
  // Computed once per pass, before anything is queued; the call also adapts the time-out level.
  const int64_t rto = UdpResendTimeout(s, now);

  int sends = 0;
  // Acknowledgement datagrams get up to a quarter of the sends, rounded up (25 of 100), and count
  // against the same limit m.
  const int ackPackets = (m + 3) / 4;
  for (int p = 0; p < ackPackets && !s.ackList.empty(); ++p) {
    const size_t take = std::min(kMaxAcksPerDatagram, s.ackList.size());
    QueuedDatagram d;
    d.to = id.peer;
    d.bytes = BuildServerAck(std::span<const int64_t>(s.ackList.data(), take));
    d.sessionNumber = id.sessionNumber;
    queue.push_back(std::move(d));
    // Only the sequences that fit in this datagram are removed; the rest wait for the next
    // datagram or pass.
    s.ackList.erase(s.ackList.begin(), s.ackList.begin() + static_cast<std::ptrdiff_t>(take));
    ++sends;
  }

  // Until the peer has acknowledged anything, only a few segments travel:
  // the hello's source address may be forged.
  const size_t inFlightCap = s.peerAcknowledged ? kMaxUdpInFlightSegments : kMaxUnconfirmedInFlight;
  size_t inFlight = s.InFlight();
  for (auto& segPtr : s.sendList) {
    if (sends >= m) break;
    UdpSegment& seg = *segPtr;
    const bool fresh = seg.state == UdpSendState_NotSend;
    // A transmitted segment is due when its last send is older than the time-out. FastResend sets
    // lastSendUs to 0 to make a segment due at once.
    const bool due = seg.state == UdpSendState_SendNoAck && seg.lastSendUs + rto < now;
    if (!fresh && !due) continue;
    // Malformed segments are skipped, not sent.
    if (seg.sequence < 0 || seg.length < 1 || seg.length > static_cast<int32_t>(kUdpSegmentDataBytes)) continue;
    // Reaching the in-flight cap stops the whole scan, including due resends of later segments.
    if (fresh && inFlight >= inFlightCap) break;
    ++seg.sendCount;
    QueuedDatagram d;
    d.to = id.peer;
    BuildServerData({.sequence = seg.sequence,
                     .segmentLength = seg.length,
                     .messageNumber = seg.messageNumber,
                     .messageLength = seg.messageLength,
                     .sendCount = seg.sendCount,
                     .sessionKey = id.sessionKey,
                     .initTag = id.initTag},
                    std::span<const uint8_t>(seg.data, static_cast<size_t>(seg.length)), d.bytes);
    d.segmentSequence = seg.sequence;
    d.sessionNumber = id.sessionNumber;
    queue.push_back(std::move(d));
    // lastSendUs is stamped now, so this segment is not due again until a full time-out passes.
    seg.state = UdpSendState_WaitSend;
    seg.lastSendUs = now;
    // Only first sends change the counts; a resent segment was already in flight.
    if (fresh) {
      --s.notSent;
      ++inFlight;
    }
    ++sends;
  }
  return SendPassResult::kDone;
}

namespace {

// Marks for an immediate resend every unacknowledged segment below the
// highest acknowledged one when at least three segments after it arrived
// (acknowledged, or already recycled and so missing from the list).
void FastResend(ReliableUdpState& s, int64_t highest) {
  // The first loop counts the unacknowledged segments below highest, so the second loop knows how
  // many of them lie after each one.
  size_t unackedBelow = 0;
  for (const auto& seg : s.sendList) {
    if (seg->sequence >= highest) break;
    if (seg->state != UdpSendState_AckConfirm) ++unackedBelow;
  }
  size_t unackedSeen = 0;
  for (auto& seg : s.sendList) {
    if (seg->sequence >= highest) break;
    if (seg->state == UdpSendState_AckConfirm) continue;
    ++unackedSeen;
    const int64_t laterUnacked = static_cast<int64_t>(unackedBelow - unackedSeen);
    // Sequences after this segment up to highest, minus the unacknowledged ones among them, are
    // those acknowledged or already recycled. Example: segment 5 unacknowledged, 6 and 7
    // acknowledged, highest 8 gives 8 - 5 - 0 = 3, so segment 5 is resent.
    const int64_t laterReceived = highest - seg->sequence - laterUnacked;
    // Only transmitted segments qualify, and each at most once, so repeated acknowledgements do
    // not trigger repeated resends.
    if (seg->state == UdpSendState_SendNoAck && !seg->fastResent && laterReceived >= kFastResendAfter) {
      seg->fastResent = true;
      seg->lastSendUs = 0;  // due at once
    }
  }
}

}  // namespace

// Any known sequence proves the peer receives, which lifts the in-flight cap in UdpSendPass.
void UdpOnAck(ReliableUdpState& s, std::span<const int64_t> sequences, int64_t now) {
  int64_t highest = -1;
  for (int64_t sequence : sequences) {
    UdpSegment* seg = FindSegment(s, sequence);
    if (seg == nullptr) continue;
    s.peerAcknowledged = true;
    switch (seg->state) {
      case UdpSendState_NotSend:
        break;
      case UdpSendState_WaitSend:
        // A segment back on the socket queue for a resend counts as acknowledged only if it was
        // transmitted before; one never transmitted stays queued.
        if (seg->firstSendUs > 0) seg->state = UdpSendState_AckConfirm;
        break;
      case UdpSendState_SendNoAck: {
        seg->state = UdpSendState_AckConfirm;
        const int64_t rtt = now - seg->lastSendUs;
        // A sample needs a stamped send time and a round trip in (0, 20 s]. It feeds maxRttUs and
        // the sample count that UdpResendTimeout uses for its cap.
        if (seg->lastSendUs > 0 && rtt > 0 && rtt <= kMaxRoundTripUs) {
          s.timeout.maxRttUs = std::max(s.timeout.maxRttUs, rtt);
          ++s.timeout.ackSamples;
          // Only first transmissions say how long a round trip takes.
          if (seg->sendCount == 1) {
            int64_t& srtt = s.timeout.smoothedRttUs;
            // Smoothing by one eighth: 80 ms smoothed and a 160 ms sample give 90 ms. The first
            // sample is taken as is.
            srtt = srtt == 0 ? rtt : srtt + (rtt - srtt) / 8;
          }
        }
        break;
      }
      default:
        seg->state = UdpSendState_AckConfirm;
        break;
    }
    highest = std::max(highest, sequence);
  }
  // A highest of 0 has nothing below it, so no fast resend is tried.
  if (highest > 0 && UdpFastRecovery()) FastResend(s, highest);
}

// A sequence is marked by bit sequence % 64 of word sequence / 64 - bitmapBase; sequence 130 with
// base 0 is bit 2 of word 2. Words below the base or beyond kBitmapMaxWord report false, so those
// sequences count as already seen.
bool TestAndSetSeen(ReliableUdpState& s, int64_t sequence) {
  int64_t w = sequence / 64 - s.bitmapBase;
  // Once the bitmap passes 2 MiB (262144 words), the oldest words are dropped, the base advances,
  // and the index is recomputed.
  if (s.seenBitmap.size() * sizeof(uint64_t) > kBitmapMaxBytes) {
    s.seenBitmap.erase(s.seenBitmap.begin(), s.seenBitmap.begin() + kBitmapDropWords);
    s.bitmapBase += kBitmapDropWords;
    w = sequence / 64 - s.bitmapBase;
  }
  if (w < 0 || w > kBitmapMaxWord) return false;
  // The bitmap grows zero-filled up to the needed word.
  if (static_cast<size_t>(w) >= s.seenBitmap.size()) s.seenBitmap.resize(static_cast<size_t>(w) + 1, 0);
  const uint64_t bit = uint64_t{1} << (sequence % 64);
  if ((s.seenBitmap[static_cast<size_t>(w)] & bit) != 0) return false;
  s.seenBitmap[static_cast<size_t>(w)] |= bit;
  return true;
}

DataVerdict UdpOnDataSegment(ReliableUdpState& s, int64_t sequence, int32_t length, std::span<const uint8_t> bytes,
                             std::vector<uint8_t>& stream, int64_t now) {
  // With next expected 100, any sequence above 100 + 0x40000 aborts the session. So does a length
  // outside 1 to 1024, or a byte count that differs from the length.
  const int64_t next = s.nextExpected;
  if (sequence < 0 || length < 1 || length > static_cast<int32_t>(kUdpSegmentDataBytes) ||
      bytes.size() != static_cast<size_t>(length) || (sequence >= next && sequence > next + kReceiveWindow)) {
    return DataVerdict::kAbort;
  }
  if (sequence < next) {
    s.ackList.push_back(sequence);  // acknowledged again: the client missed our acknowledgement
    return DataVerdict::kAccepted;
  }
  auto at = std::lower_bound(s.reorder.begin(), s.reorder.end(), sequence,
                             [](const ReorderEntry& e, int64_t q) { return e.sequence < q; });
  const bool alreadyQueued = at != s.reorder.end() && at->sequence == sequence;
  // The next expected segment is always taken even when the reorder queue is full, so delivery can
  // progress.
  if (sequence != next && !alreadyQueued && s.reorder.size() >= kMaxReorderSegments) {
    // Dropped unacknowledged: the client sends it again once the gap fills.
    return DataVerdict::kAccepted;
  }
  // Acknowledged before the duplicate test, so a duplicate whose acknowledgement may have been
  // lost is acknowledged again.
  s.ackList.push_back(sequence);
  // A sequence already seen is not queued twice.
  if (!TestAndSetSeen(s, sequence)) return DataVerdict::kAccepted;
  if (!alreadyQueued) {
    s.reorder.insert(at, ReorderEntry{sequence, now, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  // Drains the contiguous run from the next expected sequence into the stream; after a gap, later
  // segments wait in the reorder queue.
  while (!s.reorder.empty() && s.reorder.front().sequence == s.nextExpected) {
    const std::vector<uint8_t>& b = s.reorder.front().bytes;
    stream.insert(stream.end(), b.begin(), b.end());
    s.reorder.pop_front();
    ++s.nextExpected;
  }
  return DataVerdict::kAccepted;
}

void UdpRecycleAcked(ReliableUdpState& s) {
  auto acked = [](const std::unique_ptr<UdpSegment>& seg) { return seg->state == UdpSendState_AckConfirm; };
  // Returns at once when nothing is acknowledged, sparing a rebuild. Otherwise kept segments
  // retain their ascending order, which FindSegment and FastResend rely on.
  if (std::none_of(s.sendList.begin(), s.sendList.end(), acked)) return;
  std::deque<std::unique_ptr<UdpSegment>> keep;
  for (auto& seg : s.sendList) {
    if (acked(seg)) {
      *seg = UdpSegment{};
      s.pool.push_back(std::move(seg));
    } else {
      keep.push_back(std::move(seg));
    }
  }
  s.sendList.swap(keep);
}

void UdpRateUpdate(ReliableUdpState& s, int64_t now) {
  RateController& r = s.rate;
  for (auto& seg : s.sendList) {
    // A segment counted as sent that stays unacknowledged more than 2 s after its last send is
    // counted lost, once.
    if (seg->state == UdpSendState_SendNoAck && seg->lossMark == 1 && now - seg->lastSendUs > kLossAfterUs) {
      seg->lossMark = 2;
      ++r.lost;
    }
  }
  const int32_t sent = r.sent, lost = r.lost;
  // No adjustment until more than 10000 sends are counted. Up to 20000 sends, it also waits until
  // 3 s after the last hold-off ends. Meanwhile the counters keep accumulating.
  if (sent <= 10000) return;
  if (sent <= 20000 && now - r.holdOffEndUs <= 3'000'000) return;
  double factor = r.factor;
  int64_t holdOff = 0;
  // Loss above 4% cuts the factor. Example: 2000 lost of 20000 is a ratio of 0.1, so e = 1 - 0.06
  // * 0.5 = 0.97, and 0.8 becomes 0.776 with a 1 s hold-off. At or below 0.3 the cut uses sqrt(e),
  // which is gentler.
  if (lost > sent * 0.04) {
    const double ratio = static_cast<double>(lost) / sent;
    holdOff = ratio > 0.4 ? 3'000'000 : ratio > 0.15 ? 2'000'000 : 1'000'000;
    const double e = 1.0 - std::min(std::max(ratio - 0.04, 0.0), 1.0) * 0.5;
    factor = factor > 0.3 ? e * factor : std::sqrt(e) * factor;
  } else if (lost < sent / 960) {
    factor *= 1.04;
  } else if (lost < sent / 480) {
    factor *= 1.03;
  } else if (lost < sent / 240) {
    factor *= 1.02;
  } else if (lost < sent / 120) {
    factor *= 1.01;
  }
  const float next = ClampFactor(static_cast<float>(factor));
  // The counters restart after every pass through the gates, whether or not the factor changed.
  r.sent = 0;
  r.lost = 0;
  // On a real change the hold-off starts, and every segment already handed out is excluded from
  // loss counting, so losses at the old rate do not judge the new one.
  if (std::fabs(next - r.factor) > 0.000001f) {
    r.factor = next;
    r.holdOffEndUs = now + holdOff;
    for (auto& seg : s.sendList) {
      if (seg->state != UdpSendState_NotSend) seg->lossMark = 2;
    }
  }
}

int64_t UdpResendTimeout(ReliableUdpState& s, int64_t now) {
  TimeoutController& t = s.timeout;
  const int j = Overdue(s, t.level, now);
  // Two or more overdue segments at the current level reset the quiet score; otherwise one overdue
  // adds 1 and none adds 3.
  if (j >= 2) {
    t.quietScore = 0;
  } else {
    t.quietScore += j == 1 ? 1 : 3;
    const int32_t q = t.quietScore;
    const int64_t L = t.level;
    // The level drops by one once the quiet score passes a threshold that grows as the level
    // falls: over 200 at level 7 or more, 400 above 4, 800 above 2, and 1600 above 0. Level 0
    // never drops.
    if (q > 200 && (L >= 7 || (q > 400 && (L > 4 || (q > 800 && (L > 2 || (q > 1600 && L > 0))))))) {
      --t.level;
      t.quietScore = 0;
    }
  }
  // The cap is 18 with no acknowledgement samples (w = 0 gives ceil(18.5), clamped) and moves
  // toward a value set by the largest round trip as samples approach 48000. Example: 48000 samples
  // and maxRtt 300 ms give base = max(400 ms, 800 ms, 2 s) = 2 s and f = ceil(2.5) = 3.
  const double a = std::clamp(static_cast<double>(t.ackSamples) / 48000.0, 0.0, 1.0);
  const double w = std::pow(a, 0.333);
  const int64_t base = std::max({t.maxRttUs * 4 / 3, t.maxRttUs + 500'000, int64_t{2'000'000}});
  const double f = std::ceil((1.0 - w) * 18.5 + ((static_cast<double>(base) - 1'000'000.0) / 500'000.0 + 0.5) * w);
  t.cap = std::clamp(static_cast<int64_t>(f), int64_t{2}, int64_t{18});
  const int64_t old = t.level;
  // A level above the new cap is pulled down to it.
  t.level = std::min(t.level, t.cap);
  // Raising happens only when the level was below the cap before clamping. Each step needs more
  // than 2 overdue segments up to level 2, otherwise more than level * 100 / 40 (10 at level 4),
  // and stops at the cap.
  if (old < t.cap) {
    bool raised;
    do {
      const int l = Overdue(s, t.level, now);
      raised = (t.level <= 2 && l > 2) || (t.level > 2 && l > t.level * 100 / 40);
      if (raised) {
        t.quietScore = 0;
        ++t.level;
      }
    } while (t.level < t.cap && raised);
  }
  return Rto(s, t.level);
}

}  // namespace morvane
