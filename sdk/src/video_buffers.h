// Video read buffers of the video reading service, guarded by
// g_videoBufferMutex (taken alone). Empty until the reading service exists.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "thread_annotations.h"

namespace morvane {

struct VideoReadBuffer {
  std::vector<uint8_t> bytes;
};

extern Mutex g_videoBufferMutex;
extern std::vector<std::unique_ptr<VideoReadBuffer>> g_videoBuffers MORVANE_GUARDED_BY(g_videoBufferMutex);

void FreeAllVideoBuffers() MORVANE_EXCLUDES(g_videoBufferMutex);

}  // namespace morvane
