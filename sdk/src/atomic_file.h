// Atomic file replacement, used for every file the SDK writes.
#pragma once

#include <cstdint>
#include <string>

namespace morvane {

// Writes `length` bytes to "<path>.tmp", flushes, fsyncs, closes and renames
// it over `path` (every '\' in path read as '/'). False when path is empty,
// when length > 0 and data is null, or on any I/O failure; the previous file
// is then left intact and the temporary file removed.
bool WriteFileAtomic(const std::string& path, const void* data, int64_t length);

// Size of a file in bytes, -1 when it cannot be examined.
int64_t FileSizeOrMinusOne(const std::string& path);

// Replaces every '\' by '/'.
std::string NormalizeSlashes(std::string path);

}  // namespace morvane
