// The client stream parser and the request handlers.
#include <algorithm>
#include <utility>

#include "file_delete.h"
#include "file_ids.h"
#include "net/limits.h"
#include "net/session_io.h"
#include "resources.h"
#include "settings.h"

namespace morvane {
namespace {

VideoRequestPtr FindRequest(ClientSession& session, int64_t handle) {
  MutexLock lock(session.requestMutex);
  for (const VideoRequestPtr& r : session.requests) {
    if (r->handle == handle) return r;
  }
  return nullptr;
}

bool IsDeletableNow() {
  MutexLock lock(g_settingsMutex);
  return g_settings.deletable != 0;
}

bool IsModifiableFromVRNow() {
  MutexLock lock(g_settingsMutex);
  return g_settings.modifiableFromVR != 0;
}

void HandleCloseVideo(ClientSession& session, WireReader& in) {
  CloseVideoRequest req;
  if (!DecodeCloseVideo(in, req)) return;
  const VideoRequestPtr r = FindRequest(session, req.handle);
  if (r == nullptr) return;
  {
    MutexLock lock(r->mutex);
    r->commands.push_back(kVideoCommandClose);
    r->seekPending = false;
  }
  WakeVideoReader();
}

void HandleSetRemoteAccess(WireReader& in) {
  SetRemoteAccessRequest req;
  if (!DecodeSetRemoteAccess(in, req)) return;
  // The owner decides whether headsets may change settings at all.
  if (!IsModifiableFromVRNow()) return;
  ApplyRemoteAccessRequest(req.currentPassword, req.newPassword, req.enable > 0);
}

void HandleDeleteResources(WireReader& in) {
  DeleteResourcesRequest req;
  if (!DecodeDeleteResources(in, req) || !IsDeletableNow()) return;
  for (const std::string& name : req.names) {
    if (name.empty()) continue;
    MutexLock lock(g_resourceMutex);
    auto& list = g_resources.http;
    auto it = std::find_if(list.begin(), list.end(), [&](const HttpResource& h) { return h.url == name; });
    if (it == list.end()) continue;
    const int32_t id = it->id;
    list.erase(it);
    if (DeleteResourceFn callback = g_deleteResourceCallback.load(std::memory_order_acquire); callback != nullptr) {
      callback(kResourceKindHttp, id);
    }
  }
  BumpResourceVersion();
}

void HandleDeleteFiles(WireReader& in) {
  DeleteFilesRequest req;
  if (!DecodeDeleteFiles(in, req) || !IsDeletableNow()) return;
  for (int32_t id : req.ids) {
    std::string path;
    if (!PathOfFileId(id, path) || !IsInsideSharedResource(path)) continue;
    DeleteTreeNoFollow(path);
    MutexLock lock(g_resourceMutex);
    g_resources.deletedPaths.push_back(path);
  }
  BumpResourceVersion();
}

// Moves requests with `handle` and finished ones to the retired list. Their
// queued chunks are dropped here (the reader closes their files later), so
// they stop counting against the session at once.
void RetireRequests(ClientSession& session, int64_t handle) MORVANE_REQUIRES(session.requestMutex) {
  auto& active = session.requests;
  for (auto it = active.begin(); it != active.end();) {
    VideoReadRequest& r = **it;
    if (r.handle != handle && r.state.load() != kVideoStateClosed) {
      ++it;
      continue;
    }
    bool failed;
    {
      MutexLock lock(r.mutex);
      session.queuedChunks.fetch_sub(r.outgoing.size());
      for (ChunkPtr& c : r.outgoing) RecycleChunkBuffer(std::move(c));
      r.outgoing.clear();
      r.seekPending = false;
      failed = std::exchange(r.openFailed, false);
    }
    // A failure the sender has not taken yet still reaches the headset: the
    // request is leaving the list Refill looks at.
    if (failed) {
      EnqueueMessage(session, std::make_shared<const std::vector<uint8_t>>(BuildOpenFailedMessage(r.handle)));
    }
    session.retiredRequests.push_back(std::move(*it));
    it = active.erase(it);
  }
}

void HandleOpenVideo(ClientSession& session, WireReader& in) {
  OpenVideoRequest req;
  if (!DecodeOpenVideo(in, req)) return;
  // Only files inside what is shared now may be opened; anything else gets
  // the failure message, as a file that cannot be opened does.
  std::string path;
  if (!PathOfFileId(req.fileId, path) || !IsInsideSharedResource(path)) path.clear();
  auto request = std::make_shared<VideoReadRequest>(req.handle, std::move(path), req.largeBuffer);
  {
    MutexLock lock(request->mutex);
    request->windowEnd = req.largeBuffer != 0 ? kWindowLarge : kWindowOrdinary;
    request->commands.push_back(kVideoCommandOpen);
  }
  bool accepted;
  {
    MutexLock lock(session.requestMutex);
    RetireRequests(session, req.handle);
    accepted = session.requests.size() < kMaxVideoRequestsPerSession &&
               session.retiredRequests.size() < kMaxRetiredRequestsPerSession;
    if (accepted) session.requests.push_back(std::move(request));
  }
  if (!accepted) {
    EnqueueMessage(session, std::make_shared<const std::vector<uint8_t>>(BuildOpenFailedMessage(req.handle)));
  }
  WakeVideoReader();
}

void HandleSeekVideo(ClientSession& session, WireReader& in) {
  SeekVideoRequest req;
  if (!DecodeSeekVideo(in, req)) return;
  const VideoRequestPtr r = FindRequest(session, req.handle);
  if (r == nullptr) return;
  {
    MutexLock lock(r->mutex);
    if (req.mode < 1) {
      r->windowEnd = req.end;
    } else {
      // The window moves together with the seek, under one lock, so the
      // sender can never judge a chunk of the new position by the old window.
      r->windowStart = req.position;
      r->windowEnd = req.end;
      r->seekTarget = req.position;
      r->seekPending = true;
      ++r->seekEpoch;
    }
  }
  WakeVideoReader();
}

void HandleRequest(ClientSession& session, std::span<const uint8_t> payload) {
  WireReader in(payload);
  uint32_t code = 0;
  if (!in.U32(code)) return;
  switch (code) {
    case g_iReq_CloseVideo:
      HandleCloseVideo(session, in);
      break;
    case g_iReq_SetRemoteAccess:
      HandleSetRemoteAccess(in);
      break;
    case g_iReq_DeleteResources:
      HandleDeleteResources(in);
      break;
    case g_iReq_DeleteFiles:
      HandleDeleteFiles(in);
      break;
    case g_iReq_OpenVideo:
      HandleOpenVideo(session, in);
      break;
    case g_iReq_SeekVideo:
      HandleSeekVideo(session, in);
      break;
    default:
      break;  // other codes are skipped
  }
}

}  // namespace

bool IsInsideSharedResource(const std::string& path) {
  MutexLock lock(g_resourceMutex);
  for (const FileFolderResource& r : g_resources.fileFolders) {
    const std::string& root = r.path;
    if (root.empty() || path.compare(0, root.size(), root) != 0) continue;
    if (path.size() == root.size() || root.back() == '/' || path[root.size()] == '/') return true;
  }
  return false;
}

bool ParseClientStream(ClientSession& session) {
  std::vector<uint8_t>& stream = session.received;
  size_t at = 0;
  bool ok = true;
  while (stream.size() - at >= kStreamFrameHeaderBytes) {
    StreamFrame frame;
    const StreamFrameStatus status =
        ParseClientStreamFrame(std::span<const uint8_t>(stream.data() + at, stream.size() - at), frame);
    if (status == StreamFrameStatus::kInvalid) {
      ok = false;
      break;
    }
    if (status == StreamFrameStatus::kNeedMore) break;
    if (session.banned.load() == 0) HandleRequest(session, frame.payload);
    at += kStreamFrameHeaderBytes + frame.length;
  }
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
  return ok;
}

}  // namespace morvane
