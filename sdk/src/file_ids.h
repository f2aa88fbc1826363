// Process-wide file ids and file sizes of everything the folder listings
// name. A path seen for the first time gets the next id (the first is 1); ids
// are never reused or removed for the life of the process, so a path keeps
// its id across rescans, refreshes, cache loads and UninitMorvane. The video
// service and the session code resolve ids to paths and read sizes.
//
// Locks: g_fileIdMutex guards both id maps and the counter; g_fileSizeMutex
// guards the size map. Each is taken alone, never with another SDK mutex.
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

// The id of `path`, assigning the next one when it is new.
int32_t FileIdOf(const std::string& path);
// Ids of many paths under one lock: ids[i] receives the id of *paths[i].
void FileIdsOf(const std::vector<const std::string*>& paths, std::vector<int32_t>& ids);
// The path of a file id; false when the id is unknown.
bool PathOfFileId(int32_t id, std::string& path);

// Records the size of a listed path (folders: the summed size).
void RecordFileSizes(const std::vector<std::pair<const std::string*, int64_t>>& sizes);
// The recorded size of `path`; false when none was recorded.
bool FileSizeOf(const std::string& path, int64_t& size);

}  // namespace morvane
