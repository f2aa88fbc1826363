// Caps on what a peer can make the SDK hold. Each bound is here, with why it
// has its value, so the memory and descriptors a hostile or broken headset
// can pin are visible in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

// ---- Pending TCP connections (accepted, hello not complete) ----------------
// A LAN has a handful of headsets; 64 half-open connections is far beyond a
// real burst of reconnects and keeps a connection flood from eating
// descriptors. One address may hold at most 16 of them, so one misbehaving
// host cannot lock the others out.
inline constexpr size_t kMaxPendingConnections = 64;
inline constexpr size_t kMaxPendingPerAddress = 16;
// A pending connection that never completes its hello is dropped after 60 s
// and more than 1000 loop passes (both must hold).
inline constexpr int64_t kPendingTimeoutUs = 60'000'000;
inline constexpr int32_t kPendingMaxPolls = 1000;
// Without a complete hello after this many buffered bytes the peer is not a
// headset (the hello's two strings are small).
inline constexpr size_t kPendingMaxHelloBytes = 1048576;

// ---- Sessions ------------------------------------------------------------------
// Live TCP sessions. Each one costs a descriptor, its output and its video
// requests; a household has a few headsets, so 256 leaves ample room while
// bounding what distinct made-up GUIDs can allocate.
inline constexpr size_t kMaxTcpSessions = 256;
// Open video requests per session. A player has one or two videos open; more
// than 16 answer the failure message.
inline constexpr size_t kMaxVideoRequestsPerSession = 16;
// Finished or replaced requests kept for the reader to close; beyond this a
// session's open requests are refused until the reader catches up.
inline constexpr size_t kMaxRetiredRequestsPerSession = 64;

// ---- Video read-ahead ------------------------------------------------------------
// Chunks (1 MiB each) waiting to be sent for one request. The window the
// headset sets can be huge; this keeps a client that stops reading from
// pulling the whole file into memory.
inline constexpr size_t kMaxQueuedChunksPerRequest = 32;
// Chunks waiting for one session across all its requests.
inline constexpr size_t kMaxQueuedChunksPerSession = 64;
// Free chunk buffers kept in the pool. The pool must hold more than ten for a
// take to reuse one (so a buffer just returned is not reused at once); extra
// buffers beyond this are freed instead of pooled.
inline constexpr size_t kMinPooledChunksForReuse = 10;
inline constexpr size_t kMaxPooledChunks = 64;

// ---- TCP session I/O -------------------------------------------------------------
inline constexpr size_t kTcpReceiveBytes = 4096;        // one recv per readable socket
inline constexpr size_t kTcpSendPieceBytes = 131072;    // one send call
inline constexpr size_t kTcpSendPassBytes = 1048576;    // per session per pass
inline constexpr size_t kTcpRefillBelowBytes = 131072;  // refill when less is waiting
// The client stream buffer of one session: a frame may announce up to
// 0x2000000 bytes, so this is the largest complete frame plus a read.
inline constexpr size_t kMaxReceivedStreamBytes = 0x2000000 + 8 + kTcpReceiveBytes;

// ---- Timers ------------------------------------------------------------------------
inline constexpr int64_t kBannedNoticeIntervalUs = 2'000'000;
// After accept fails for lack of descriptors the listeners leave the wait for
// this long instead of waking the loop at once again.
inline constexpr int64_t kAcceptBackoffUs = 100'000;
// Longest wait of the TCP loop when nothing wakes it.
inline constexpr int kTcpPollTimeoutMs = 100;

// ---- UDP sessions --------------------------------------------------------------------
// Live UDP sessions, and of them per source address: a hello costs nothing to
// forge, each session holds lists and a bitmap.
inline constexpr size_t kMaxUdpSessions = 64;
inline constexpr size_t kMaxUdpSessionsPerAddress = 8;
// Out-of-order client segments kept for reassembly; beyond it a segment is
// dropped unacknowledged and the client sends it again.
inline constexpr size_t kMaxReorderSegments = 4096;
// Segments in flight before a session's first acknowledgement: a hello from
// a forged address must not make the server push the whole list there.
inline constexpr size_t kMaxUnconfirmedInFlight = 16;
// Segments sent and not yet acknowledged. A client that stops acknowledging
// is reset after 20 s; this bounds what it pins meanwhile (16 MiB), far
// above what a LAN's round trip needs at the pacing rate.
inline constexpr size_t kMaxUdpInFlightSegments = 16384;
// A UDP session takes new messages (lists, chunks) only while its send list
// is at most this long, and is refilled while fewer segments are unsent.
inline constexpr size_t kMaxUdpSendListForPush = 262143;
inline constexpr int32_t kUdpRefillBelowSegments = 200;
// Datagrams of no session (probe replies) waiting on one socket's queue.
inline constexpr size_t kMaxSessionlessQueued = 64;
// Announce targets per family (headsets that probed).
inline constexpr size_t kMaxAnnounceTargets = 256;

}  // namespace morvane
