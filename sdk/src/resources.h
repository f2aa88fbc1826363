// The resource registry: what the server shares with headsets. Three lists
// in insertion order, all guarded by g_resourceMutex (taken alone). Resource
// ids come from one counter shared by the three kinds, starting at 0 when the
// library loads and never reset, so ids are unique for the life of the
// process. Every effective change moves the resource version; the scan thread
// polls that version without the lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive.h"
#include "thread_annotations.h"

namespace morvane {

struct HttpResource {
  int32_t id = 0;
  std::string url;  // byte for byte as passed
};

// The five texts are never interpreted; they are forwarded to headsets.
struct MediaServerResource {
  int32_t id = 0;
  int32_t protocol = 0;  // g_iProtocolType_*, not checked
  std::string text1;
  std::string text2;
  int32_t port = 0;
  std::string text3;
  std::string text4;
  std::string text5;
};

inline constexpr int32_t kFileFolderStateCurrent = 0;
inline constexpr int32_t kFileFolderStateRebuild = 1;

struct FileFolderResource {
  int32_t id = 0;
  std::string path;  // '\' replaced by '/'
  int32_t state = kFileFolderStateCurrent;
  moMemWrite listing;  // built by the folder scan; empty until built
};

// Kind passed to the delete-resource callback.
inline constexpr int kResourceKindHttp = 1;

struct ResourceRegistry {
  std::vector<HttpResource> http;
  std::vector<MediaServerResource> mediaServers;
  std::vector<FileFolderResource> fileFolders;
  int32_t nextId = 0;
  // Paths deleted by headsets since the last scan pass (taken whole by it).
  std::vector<std::string> deletedPaths;
};

extern Mutex g_resourceMutex;
extern ResourceRegistry g_resources MORVANE_GUARDED_BY(g_resourceMutex);

// Empties the three lists (UninitMorvane); the id counter and the resource
// version do not move.
void ClearResourceLists() MORVANE_EXCLUDES(g_resourceMutex);
void ReserveResourceLists(size_t reserve) MORVANE_EXCLUDES(g_resourceMutex);

}  // namespace morvane
