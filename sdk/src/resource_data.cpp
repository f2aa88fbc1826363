#include "resource_data.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "listing_cache.h"
#include "listing_format.h"
#include "net/protocol.h"
#include "net/session.h"
#include "resources.h"
#include "scan_status.h"
#include "settings.h"
#include "worker_wait.h"

namespace morvane {

Mutex g_resourceListMutex;
ResourceListFrames g_resourceListFrames;

namespace {

void PutI32(moMemWrite& out, int32_t value) {
  int v = value;
  out.Serialize(v);
}
void PutString(moMemWrite& out, const std::string& value) { SerializeString(out, const_cast<std::string&>(value)); }
void PutBytes(moMemWrite& out, const moMemWrite& bytes) {
  out.SerializeBytes(const_cast<uint8_t*>(bytes.Bytes()), bytes.Size());
}

// A headset deleted something at or below `path` (byte prefix).
bool AnyDeletedBelow(const std::vector<std::string>& deleted, const std::string& path) {
  return std::any_of(deleted.begin(), deleted.end(),
                     [&](const std::string& d) { return d.compare(0, path.size(), path) == 0; });
}

void BumpSessionGenerations() MORVANE_EXCLUDES(g_sessionMutex) {
  MutexLock lock(g_sessionMutex);
  for (auto* list : {&g_sessions.tcp, &g_sessions.udp}) {
    for (auto& session : *list) session->resourceListGeneration.fetch_add(1);
  }
}

}  // namespace

std::vector<uint8_t> BuildPlainResourceFrame(const moMemWrite& payload) {
  moMemWrite frame;
  WriteU32(frame, kTagServerStream);
  PutI32(frame, static_cast<int32_t>(payload.Size()));
  PutBytes(frame, payload);
  return frame.Data();
}

std::vector<uint8_t> BuildCompressedResourceFrame(const moMemWrite& payload) {
  const long long srcSize = payload.Size();
  if (srcSize < 1 || srcSize > kMaxBufferBytes) return {};
  const uLong bound = compressBound(static_cast<uLong>(srcSize));
  if (bound < 1 || bound > static_cast<uLong>(kMaxBufferBytes)) return {};
  std::vector<uint8_t> zipped(bound);
  uLongf zipSize = bound;
  int result = compress2(zipped.data(), &zipSize, payload.Bytes(), static_cast<uLong>(srcSize), kZlibLevel);
  if (result != Z_OK || zipSize < 1 || zipSize > static_cast<uLongf>(kMaxBufferBytes)) {
    MorvaneLog("BuildSendFileFolderZipDatas compress failed result=%d srcSize=%lld zipSize=%lu", result, srcSize,
               static_cast<unsigned long>(zipSize));
    return {};
  }
  std::vector<uint8_t> check(static_cast<size_t>(srcSize));
  uLongf verifySize = static_cast<uLongf>(srcSize);
  result = uncompress(check.data(), &verifySize, zipped.data(), zipSize);
  if (result != Z_OK || verifySize != static_cast<uLongf>(srcSize) ||
      std::memcmp(check.data(), payload.Bytes(), check.size()) != 0) {
    MorvaneLog("BuildSendFileFolderZipDatas verify failed result=%d srcSize=%lld verifySize=%lu zipSize=%lld", result,
               srcSize, static_cast<unsigned long>(verifySize), static_cast<long long>(zipSize));
    return {};
  }
  moMemWrite frame;
  WriteU32(frame, kTagServerStreamCompressed);
  PutI32(frame, static_cast<int32_t>(srcSize));
  PutI32(frame, static_cast<int32_t>(zipSize));
  frame.SerializeBytes(zipped.data(), static_cast<long long>(zipSize));
  return frame.Data();
}

void PublishResourceFrames(ResourceListFrames frames) {
  bool changed;
  {
    MutexLock lock(g_resourceListMutex);
    const SharedBytes& old = g_resourceListFrames.plain;
    // Compared by bytes: a changed list of the same length must reach the
    // headsets too.
    changed = (old == nullptr) != (frames.plain == nullptr) || (old != nullptr && *old != *frames.plain);
    std::swap(g_resourceListFrames, frames);
  }
  // Outside the resource-list mutex so the two are never nested; a sender
  // that runs in between sees the new pair and the old generations, and
  // sends it once the generations move.
  if (changed) BumpSessionGenerations();
}

void RunResourceScanPass(const ScanSettings& settings) {
  // Work on copies: the registry lock is never held during a disk walk.
  std::vector<FileFolderResource> folders;
  std::vector<HttpResource> http;
  std::vector<MediaServerResource> servers;
  std::vector<std::string> deleted;
  {
    MutexLock lock(g_resourceMutex);
    folders = g_resources.fileFolders;
    http = g_resources.http;
    servers = g_resources.mediaServers;
    deleted.swap(g_resources.deletedPaths);
  }
  try {
    RunPassFault(WorkerPass::kScan);
    moMemWrite payload;
    long long expected = 64;
    for (const FileFolderResource& r : folders) expected += r.listing.Size();
    payload.Reserve(expected);
    WriteU32(payload, g_iRsp_ResourceList);
    PutI32(payload, kResourceDataVersion);
    PutI32(payload, static_cast<int32_t>(folders.size()));
    PutI32(payload, static_cast<int32_t>(http.size()));
    PutI32(payload, static_cast<int32_t>(servers.size()));

    // One listing per file/folder resource, built without any lock. A share
    // in which a headset deleted something is walked again; others come from
    // memory or from their cache file when still valid.
    for (FileFolderResource& r : folders) {
      if (r.listing.Size() > 0 && AnyDeletedBelow(deleted, r.path)) {
        r.listing.Clear();
        r.state = kFileFolderStateRebuild;
      }
      if (r.listing.Size() == 0) {
        ScanBuild build(r.id);
        ScanState built = ScanState::kFromCache;
        const bool cached = r.state == kFileFolderStateCurrent && LoadListingCache(r.path, settings, r.listing);
        if (!cached) {
          FolderStamp before;
          const bool stamped = TakeListingStamp(r.path, settings, before);
          ScanSettings walk = settings;
          walk.progress = build.progress();
          bool cutShort = false;
          r.listing = ScanFolderListing(r.path, walk, &cutShort);
          if (stamped) WriteListingCache(r.path, settings, r.listing, &before);
          built = cutShort ? ScanState::kCutShort : ScanState::kBuilt;
        }
        build.End(built, r.listing);
        r.state = kFileFolderStateCurrent;
      }
      PutBytes(payload, r.listing);
    }

    // Write the listings back by id; records removed meanwhile are skipped.
    {
      MutexLock lock(g_resourceMutex);
      for (FileFolderResource& copy : folders) {
        if (copy.listing.Size() == 0) continue;
        auto live = std::find_if(g_resources.fileFolders.begin(), g_resources.fileFolders.end(),
                                 [&](const FileFolderResource& r) { return r.id == copy.id; });
        if (live == g_resources.fileFolders.end()) continue;
        live->listing = std::move(copy.listing);
        live->state = kFileFolderStateCurrent;
      }
    }

    for (const HttpResource& h : http) PutString(payload, h.url);
    for (const MediaServerResource& m : servers) {
      PutI32(payload, m.protocol);
      PutString(payload, m.text1);
      PutString(payload, m.text2);
      PutString(payload, m.text3);
      PutI32(payload, m.port);
      PutString(payload, m.text4);
      PutString(payload, m.text5);
    }

    // Both forms of the list (plain for legacy headsets), swapped in at once.
    ResourceListFrames frames;
    frames.plain = std::make_shared<const std::vector<uint8_t>>(BuildPlainResourceFrame(payload));
    if (std::vector<uint8_t> zipped = BuildCompressedResourceFrame(payload); !zipped.empty()) {
      frames.compressed = std::make_shared<const std::vector<uint8_t>>(std::move(zipped));
    }
    PublishResourceFrames(std::move(frames));
    g_scanPasses.fetch_add(1);
  } catch (...) {
    // The paths headsets deleted wait for the next pass; they must not be
    // lost with this one, or their shares would keep listing deleted files.
    MutexLock lock(g_resourceMutex);
    g_resources.deletedPaths.insert(g_resources.deletedPaths.begin(), deleted.begin(), deleted.end());
    throw;
  }
}

}  // namespace morvane
