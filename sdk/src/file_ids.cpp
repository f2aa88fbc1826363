/*
 * Keeps two process-wide tables: each path seen gets a fixed id, with a reverse map from id back
 * to path, and each path keeps its last recorded size. Each table has its own mutex. The batch
 * calls take that lock once for a whole listing.
 */
#include "file_ids.h"

#include <unordered_map>

#include "thread_annotations.h"

namespace morvane {
namespace {

struct FileIdMaps {
  std::unordered_map<std::string, int32_t> idOfPath;
  // Points at the keys of idOfPath (node-based: they never move).
  std::unordered_map<int32_t, const std::string*> pathOfId;
  // Starts at 0, so the first path gets id 1.
  int32_t lastId = 0;  // the next path gets lastId + 1
};

// Guards g_fileIds; taken alone.
Mutex g_fileIdMutex;
FileIdMaps g_fileIds MORVANE_GUARDED_BY(g_fileIdMutex);

// Guards g_fileSizes; taken alone.
Mutex g_fileSizeMutex;
std::unordered_map<std::string, int64_t> g_fileSizes MORVANE_GUARDED_BY(g_fileSizeMutex);

int32_t IdOfLocked(const std::string& path) MORVANE_REQUIRES(g_fileIdMutex) {
  // try_emplace inserts the 0 placeholder only for a new path, so a single lookup either finds the
  // existing id or reserves the slot; a repeated path keeps its first id.
  auto [it, inserted] = g_fileIds.idOfPath.try_emplace(path, 0);
  if (inserted) {
    it->second = ++g_fileIds.lastId;
    // The reverse map stores the address of the key inside idOfPath instead of a second copy of
    // the path.
    g_fileIds.pathOfId.emplace(it->second, &it->first);
  }
  return it->second;
}

}  // namespace

int32_t FileIdOf(const std::string& path) {
  MutexLock lock(g_fileIdMutex);
  return IdOfLocked(path);
}

void FileIdsOf(const std::vector<const std::string*>& paths, std::vector<int32_t>& ids) {
  ids.resize(paths.size());
  MutexLock lock(g_fileIdMutex);
  // Reserving room for every given path, known ones included, keeps both maps from rehashing
  // inside the loop.
  g_fileIds.idOfPath.reserve(g_fileIds.idOfPath.size() + paths.size());
  g_fileIds.pathOfId.reserve(g_fileIds.pathOfId.size() + paths.size());
  for (size_t i = 0; i < paths.size(); ++i) ids[i] = IdOfLocked(*paths[i]);
}

bool PathOfFileId(int32_t id, std::string& path) {
  MutexLock lock(g_fileIdMutex);
  auto it = g_fileIds.pathOfId.find(id);
  if (it == g_fileIds.pathOfId.end()) return false;
  // The path is copied out while the lock is held, since the key it points to lives in the guarded
  // map.
  path = *it->second;
  return true;
}

void RecordFileSizes(const std::vector<std::pair<const std::string*, int64_t>>& sizes) {
  MutexLock lock(g_fileSizeMutex);
  g_fileSizes.reserve(g_fileSizes.size() + sizes.size());
  // insert_or_assign lets a later listing overwrite a path's earlier size; the last recorded size
  // wins.
  for (const auto& [path, size] : sizes) g_fileSizes.insert_or_assign(*path, size);
}

bool FileSizeOf(const std::string& path, int64_t& size) {
  MutexLock lock(g_fileSizeMutex);
  auto it = g_fileSizes.find(path);
  if (it == g_fileSizes.end()) return false;
  size = it->second;
  return true;
}

}  // namespace morvane
