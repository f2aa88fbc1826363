// Atomic file replacement, used for every file the SDK writes.
#pragma once

#include <cstdint>
#include <string>

namespace morvane {

// Writes `length` bytes to "<path>.tmp", flushes, fsyncs, closes and renames
// it over `path` (every '\' in path read as '/'). False when path is empty,
// when length > 0 and data is null, or on any I/O failure; the previous file
// is then left intact and the temporary file removed.
// errno tells the failing step.
bool WriteFileAtomic(const std::string& path, const void* data, int64_t length);

// WriteFileAtomic for the files the server cannot do without across restarts
// (its identity, the relay tables): a failure is also printed to standard
// error with the path and the reason, since the host may have no log
// callback set and a silent failure means a new identity at every start.
bool WriteKeptFile(const std::string& path, const void* data, int64_t length);

// Size of a file in bytes, -1 when it cannot be examined.
int64_t FileSizeOrMinusOne(const std::string& path);

// Replaces every '\' by '/'.
std::string NormalizeSlashes(std::string path);

}  // namespace morvane
