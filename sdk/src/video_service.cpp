// DESIGN: video read thread body (VideoFileReadRun).
//
// Runs on the caller's video thread between InitMorvane and UninitMorvane.
// All disk reading for playback happens here. Owns: every request's file
// descriptor, size and read position (only this thread opens, reads and
// closes request files), and the requests of retired sessions until it has
// closed them. Reads: the session lists (copied under g_sessionMutex), each
// session's request lists (copied under its requestMutex), each request's
// commands, window and seek (under the request's mutex). Writes: finished
// chunks onto each request's outgoing queue (under the request's mutex),
// from which the session's worker sends them.
//
// A pass copies the sessions, makes up to ten priority sweeps (requests with
// the large-buffer flag only) and one normal sweep; a sweep reads at most one
// 1 MiB chunk per request, so requests share the thread fairly. Reading
// stops while the window is used up, while a request holds
// kMaxQueuedChunksPerRequest chunks or its session kMaxQueuedChunksPerSession;
// the sender wakes this thread when it takes a chunk. With nothing to do the
// thread waits on the work counter: 30 ms for the first 400 idle passes,
// 300 ms afterwards.
//
// Files are opened O_RDONLY|O_NONBLOCK|O_CLOEXEC and must be regular files
// (a FIFO or a folder named like a video must not block the thread), and are
// read with pread, so a seek is only a new read position.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "file_ids.h"
#include "morvane/morvane.h"
#include "net/limits.h"
#include "net/session.h"
#include "net/worker_wake.h"
#include "video_request.h"
#include "worker_wait.h"

namespace morvane {

// ---- Buffer pool ---------------------------------------------------------------------

namespace {

// Guards g_chunkPool (a leaf mutex).
Mutex g_videoBufferMutex;
std::deque<ChunkPtr> g_chunkPool MORVANE_GUARDED_BY(g_videoBufferMutex);

}  // namespace

ChunkPtr TakeChunkBuffer() {
  {
    MutexLock lock(g_videoBufferMutex);
    if (g_chunkPool.size() > kMinPooledChunksForReuse) {
      ChunkPtr chunk = std::move(g_chunkPool.front());
      g_chunkPool.pop_front();
      return chunk;
    }
  }
  return std::make_unique<ChunkBuffer>();
}

void RecycleChunkBuffer(ChunkPtr chunk) {
  if (chunk == nullptr) return;
  MutexLock lock(g_videoBufferMutex);
  if (g_chunkPool.size() < kMaxPooledChunks) g_chunkPool.push_back(std::move(chunk));
}

size_t PooledChunkCount() {
  MutexLock lock(g_videoBufferMutex);
  return g_chunkPool.size();
}

void FreeAllVideoBuffers() {
  std::deque<ChunkPtr> freed;
  MutexLock lock(g_videoBufferMutex);
  freed.swap(g_chunkPool);
}

// ---- Work counter ----------------------------------------------------------------------

namespace {

std::mutex g_workMutex;
std::condition_variable g_workChanged;
uint64_t g_workCounter = 0;  // guarded by g_workMutex

}  // namespace

void WakeVideoReader() {
  {
    std::lock_guard<std::mutex> lock(g_workMutex);
    ++g_workCounter;
  }
  g_workChanged.notify_all();
}

uint64_t VideoWorkCounter() {
  std::lock_guard<std::mutex> lock(g_workMutex);
  return g_workCounter;
}

void WaitForVideoWork(uint64_t seen, int64_t timeoutUs, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(g_workMutex);
  g_workChanged.wait_for(lock, std::chrono::microseconds(timeoutUs),
                         [&] { return g_workCounter != seen || stop.load(std::memory_order_acquire); });
}

// ---- Requests ------------------------------------------------------------------------------

VideoReadRequest::VideoReadRequest(int64_t handle_, std::string path_, int32_t largeBuffer_)
    : handle(handle_), path(std::move(path_)), largeBuffer(largeBuffer_) {}

VideoReadRequest::~VideoReadRequest() {
  // Only reached once no thread holds the request; the reader closes files
  // of live requests itself.
  if (fd != -1) ::close(fd);
}

namespace {

constexpr int kPrioritySweeps = 10;
constexpr uint64_t kRetiredSweepEvery = 100;
constexpr int kIdlePassesBeforeSlowWait = 400;
constexpr int64_t kIdleWaitFastUs = 30'000;
constexpr int64_t kIdleWaitSlowUs = 300'000;

// Counts ServeSession calls process-wide: every hundredth (from the first)
// also closes the session's retired requests.
uint64_t g_serveCalls = 0;  // video thread only

// Drops the queued chunks of `r`; `session` (may be null) gets its count back.
void DropQueued(VideoReadRequest& r, ClientSession* session) MORVANE_REQUIRES(r.mutex) {
  if (session != nullptr) session->queuedChunks.fetch_sub(r.outgoing.size());
  for (ChunkPtr& c : r.outgoing) RecycleChunkBuffer(std::move(c));
  r.outgoing.clear();
}

void CloseRequest(VideoReadRequest& r, ClientSession* session) {
  if (r.fd != -1) ::close(r.fd);
  r.fd = -1;
  r.fileSize = 0;
  r.readPosition = 0;
  MutexLock lock(r.mutex);
  DropQueued(r, session);
}

// The size of a regular file open at `fd`, preferring the size the scan
// recorded; -1 when `fd` is not a regular file.
int64_t RegularFileSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int64_t size = 0;
  if (FileSizeOf(path, size) && size > 0) return size;
  RecordFileSizes({{&path, static_cast<int64_t>(st.st_size)}});
  return static_cast<int64_t>(st.st_size);
}

void FailOpen(VideoReadRequest& r) {
  r.state.store(kVideoStateClosed);
  MutexLock lock(r.mutex);
  r.openFailed = true;
}

void Open(VideoReadRequest& r, ClientSession& session) {
  CloseRequest(r, &session);
  if (r.path.empty()) {
    FailOpen(r);
    return;
  }
  const int fd = ::open(r.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int64_t size = fd == -1 ? -1 : RegularFileSize(fd, r.path);
  if (size < 1) {
    if (fd != -1) ::close(fd);
    FailOpen(r);
    return;
  }
  r.fd = fd;
  r.fileSize = size;
  r.readPosition = 0;
  r.state.store(kVideoStateReading);
}

// Reads the next chunk of `r` when the window, the queues and the file allow.
// True when a chunk was queued.
bool ReadAhead(VideoReadRequest& r, ClientSession& session) {
  int64_t position;
  uint64_t epoch;
  {
    MutexLock lock(r.mutex);
    if (r.windowStart >= r.windowEnd) return false;
    if (r.seekPending) {
      r.readPosition = r.seekTarget;
      DropQueued(r, &session);
      r.seekPending = false;
    }
    if (r.outgoing.size() >= kMaxQueuedChunksPerRequest || session.queuedChunks.load() >= kMaxQueuedChunksPerSession) {
      return false;
    }
    if (r.readPosition < 0 || r.readPosition >= r.fileSize || r.readPosition >= r.windowEnd) return false;
    position = r.readPosition;
    epoch = r.seekEpoch;
  }

  ChunkPtr chunk = TakeChunkBuffer();
  const size_t want = static_cast<size_t>(std::min<int64_t>(kVideoChunkMaxData, r.fileSize - position));
  ssize_t n;
  do {
    n = ::pread(r.fd, chunk->Data(), want, position);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // End of a file that shrank, or a read error: like the end of the file,
    // tried again on a later call.
    RecycleChunkBuffer(std::move(chunk));
    return false;
  }
  chunk->offset = position;
  chunk->dataLength = static_cast<int32_t>(n);
  chunk->seekEpoch = epoch;
  WriteVideoChunkHeader(chunk->bytes.get(), r.handle, position, chunk->dataLength);
  {
    MutexLock lock(r.mutex);
    if (r.seekEpoch != epoch) {
      // A seek arrived while reading: this chunk is of the old position.
      RecycleChunkBuffer(std::move(chunk));
      return false;
    }
    r.readPosition = position + n;
    r.outgoing.push_back(std::move(chunk));
    session.queuedChunks.fetch_add(1);
  }
  return true;
}

// Serves one session's requests; true when a chunk was queued or a failure
// message is waiting.
bool ServeSession(ClientSession& session, bool priority) {
  std::vector<VideoRequestPtr> active, retired;
  {
    MutexLock lock(session.requestMutex);
    active = session.requests;
    retired = session.retiredRequests;
  }
  if (g_serveCalls++ % kRetiredSweepEvery == 0 && !retired.empty()) {
    for (const VideoRequestPtr& r : retired) {
      if (r->state.load() == kVideoStateClosed && r->fd == -1) continue;
      CloseRequest(*r, &session);
      r->state.store(kVideoStateClosed);
    }
    MutexLock lock(session.requestMutex);
    auto& list = session.retiredRequests;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const VideoRequestPtr& r) { return r->state.load() == kVideoStateClosed; }),
               list.end());
  }

  bool worked = false;
  for (const VideoRequestPtr& request : active) {
    VideoReadRequest& r = *request;
    if (priority && r.largeBuffer == 0) continue;
    {
      MutexLock lock(r.mutex);
      if (!r.commands.empty()) {
        r.state.store(r.commands.front());
        r.commands.pop_front();
      }
    }
    const int32_t state = r.state.load();
    if (state == kVideoStateOpenRequested) {
      Open(r, session);
      if (r.state.load() == kVideoStateClosed) worked = true;  // the failure message waits
    } else if (state == kVideoStateCloseRequested) {
      CloseRequest(r, &session);
      r.state.store(kVideoStateClosed);
    }
    if (r.state.load() != kVideoStateClosed && r.fd != -1 && session.IsConnected() && ReadAhead(r, session)) {
      worked = true;
    }
  }
  if (worked) SignalWorker(session.udpActive.load() != 0 ? Worker::kUdp : Worker::kTcp);
  return worked;
}

bool Sweep(const std::vector<SessionPtr>& sessions, bool priority, const std::atomic<bool>& stop) {
  bool worked = false;
  for (const SessionPtr& s : sessions) {
    if (stop.load(std::memory_order_acquire)) break;
    worked = ServeSession(*s, priority) || worked;
  }
  return worked;
}

// Requests of sessions that were retired: closed here, then released.
void CloseOrphans() {
  for (const VideoRequestPtr& r : TakeOrphanRequests()) {
    CloseRequest(*r, nullptr);
    r->state.store(kVideoStateClosed);
  }
}

void ReadLoop(const std::atomic<bool>& stop) {
  int idlePasses = 0;
  uint64_t failures = 0;
  while (!stop.load(std::memory_order_acquire)) {
    GuardedPass("video", failures, [&] {
      const uint64_t seen = VideoWorkCounter();
      CloseOrphans();
      const std::vector<SessionPtr> sessions = CopyAllSessions();
      bool worked = false;
      for (int i = 0; i < kPrioritySweeps && !stop.load(std::memory_order_acquire); ++i) {
        const bool swept = Sweep(sessions, true, stop);
        worked = worked || swept;
        if (!swept) break;
      }
      worked = Sweep(sessions, false, stop) || worked;
      if (worked) {
        idlePasses = 0;
      } else {
        WaitForVideoWork(seen, idlePasses <= kIdlePassesBeforeSlowWait ? kIdleWaitFastUs : kIdleWaitSlowUs, stop);
        ++idlePasses;
      }
    });
  }
  try {
    CloseOrphans();
  } catch (...) {
  }
}

}  // namespace
}  // namespace morvane

void VideoFileReadRun(std::atomic<bool>* stop, std::atomic<bool>* running) {
  if (stop == nullptr || running == nullptr) return;
  morvane::RunningFlag flag(*running);
  morvane::ReadLoop(*stop);
}
