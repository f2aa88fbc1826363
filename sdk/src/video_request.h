// Video read requests, chunk buffers and the reader's wake-up.
//
// A request is one open video of one session. The session code (TCP/UDP
// worker) creates it, queues commands, moves its window and takes finished
// chunks; the video read thread opens, reads and closes its file. Requests
// are shared-owned: a thread that copied a request list keeps the requests
// alive, and only the read thread ever opens or closes their files (the
// destructor closes a file left open only after every thread is gone).
//
// Locks: `VideoReadRequest::mutex` guards the request's commands, seek,
// window and outgoing queue; g_videoBufferMutex guards the buffer pool; the
// work counter has its own mutex. Each is taken alone, never with another
// SDK mutex held, except that a session's request-list mutex may be held
// while a request's mutex is taken (request-list mutex first).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/messages.h"
#include "thread_annotations.h"

namespace morvane {

// ---- Chunk buffers ---------------------------------------------------------------

// One finished chunk message: the 36-byte header written in front of the data
// read from disk, sent from this buffer without a copy.
struct ChunkBuffer {
  ChunkBuffer() : bytes(new uint8_t[kVideoChunkHeaderBytes + kVideoChunkMaxData]) {}
  std::unique_ptr<uint8_t[]> bytes;
  int64_t offset = 0;      // file offset of the data
  int32_t dataLength = 0;  // bytes of data
  uint64_t seekEpoch = 0;  // the request's seek epoch when it was read
  size_t MessageLength() const { return kVideoChunkHeaderBytes + static_cast<size_t>(dataLength); }
  uint8_t* Data() { return bytes.get() + kVideoChunkHeaderBytes; }
};
using ChunkPtr = std::unique_ptr<ChunkBuffer>;

// A buffer from the pool when it holds more than kMinPooledChunksForReuse
// (the one pooled longest), else a new one.
ChunkPtr TakeChunkBuffer();
// Back to the pool (or freed when the pool is full). Null is ignored.
void RecycleChunkBuffer(ChunkPtr chunk);
// Buffers currently pooled (for tests and benchmarks).
size_t PooledChunkCount();
// Frees every pooled buffer (UninitMorvane).
void FreeAllVideoBuffers();

// ---- Requests --------------------------------------------------------------------

enum VideoCommand : int32_t { kVideoCommandOpen = 1, kVideoCommandClose = 3 };
enum VideoState : int32_t {
  kVideoStateOpenRequested = 1,
  kVideoStateReading = 2,
  kVideoStateCloseRequested = 3,
  kVideoStateClosed = 4,
};

inline constexpr int64_t kWindowOrdinary = 0xa00000;  // 10 MiB after an open
inline constexpr int64_t kWindowLarge = 0x1e00000;    // 30 MiB with the large-buffer flag

struct VideoReadRequest {
  VideoReadRequest(int64_t handle, std::string path, int32_t largeBuffer);
  ~VideoReadRequest();
  VideoReadRequest(const VideoReadRequest&) = delete;
  VideoReadRequest& operator=(const VideoReadRequest&) = delete;

  // Constant after construction.
  const int64_t handle;
  const std::string path;  // empty: the id named no shared file
  const int32_t largeBuffer;

  // Read thread only.
  int fd = -1;
  int64_t fileSize = 0;
  int64_t readPosition = 0;

  // Written under `mutex`, also read without it by the reader's checks.
  std::atomic<int32_t> state{kVideoStateOpenRequested};

  Mutex mutex;
  std::deque<int32_t> commands MORVANE_GUARDED_BY(mutex);
  // The part of the file the headset still wants: [windowStart, windowEnd).
  int64_t windowStart MORVANE_GUARDED_BY(mutex) = 0;
  int64_t windowEnd MORVANE_GUARDED_BY(mutex) = 0;
  // A seek waits for the reader while seekPending is set. Each seek moves the
  // epoch, so chunks read before it are recognised as stale however the new
  // window lies.
  bool seekPending MORVANE_GUARDED_BY(mutex) = false;
  int64_t seekTarget MORVANE_GUARDED_BY(mutex) = 0;
  uint64_t seekEpoch MORVANE_GUARDED_BY(mutex) = 0;
  std::deque<ChunkPtr> outgoing MORVANE_GUARDED_BY(mutex);
  // A failure message waiting to be sent (the file could not be opened).
  bool openFailed MORVANE_GUARDED_BY(mutex) = false;
};
using VideoRequestPtr = std::shared_ptr<VideoReadRequest>;

// ---- Reader wake-up ----------------------------------------------------------------

// Moves the process-wide work counter and wakes the reader. Called whenever
// a request is added, a command queued, a window moved, a seek set, or a
// chunk taken from a queue the reader may have stopped filling.
void WakeVideoReader();
uint64_t VideoWorkCounter();
// Waits until the counter differs from `seen` or `timeoutUs` passes; a stop
// request is noticed within that time-out.
void WaitForVideoWork(uint64_t seen, int64_t timeoutUs, const std::atomic<bool>& stop);

}  // namespace morvane
