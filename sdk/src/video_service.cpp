// DESIGN: video read thread body (VideoFileReadRun).
//
// Runs on the caller's video thread between InitMorvane and UninitMorvane.
// Owns: the video read buffers, under g_videoBufferMutex (taken alone).
// Reads: the stop flag. The read-ahead for open playback requests is not
// built yet: the body idles in bounded waits until it is asked to stop.
#include "morvane/morvane.h"
#include "video_buffers.h"
#include "worker_wait.h"

namespace morvane {

Mutex g_videoBufferMutex;
std::vector<std::unique_ptr<VideoReadBuffer>> g_videoBuffers;

void FreeAllVideoBuffers() {
  MutexLock lock(g_videoBufferMutex);
  g_videoBuffers.clear();
}

}  // namespace morvane

void VideoFileReadRun(std::atomic<bool>* stop, std::atomic<bool>* running) {
  if (stop == nullptr || running == nullptr) return;
  morvane::RunningFlag flag(*running);
  while (!stop->load(std::memory_order_acquire)) morvane::IdlePass(*stop);
}
