// The disk scan of one shared file or folder into a listing block
// (listing_format.h), and the file system seam it reads the disk through.
//
// The scan walks in directory read order (nothing is sorted) under a time
// budget read from the SDK clock (clock.h): past 3 s the depth limit shrinks
// (5, then 4 past 6 s, 3 past 12 s, 2 past 24 s) and past 32 s the walk
// stops; a listing cut short is used like a complete one. It runs on the scan
// thread without any registry lock; it takes the file-id and file-size
// mutexes (file_ids.h) once each per listing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "scan_status.h"

namespace morvane {

// Time budget of one folder walk, in microseconds.
inline constexpr int64_t kScanBudgetUs = 32'000'000;

// Names of one open folder in read order, "." and ".." included.
class FolderReader {
 public:
  virtual ~FolderReader() = default;
  // The next name, or nullptr at the end; valid until the next call.
  virtual const char* Next() = 0;
};

// The file system as the scan and the listing cache see it. The real one
// calls stat, lstat and opendir/readdir on the path text; tests wrap it to
// observe the walk, fix the read order, move the clock or inject failures.
class ScanFileSystem {
 public:
  virtual ~ScanFileSystem() = default;
  virtual bool Stat(const std::string& path, struct stat& st) = 0;
  virtual bool Lstat(const std::string& path, struct stat& st) = 0;
  // nullptr when the folder cannot be opened.
  virtual std::unique_ptr<FolderReader> OpenFolder(const std::string& path) = 0;
};

// The process's real file system (stateless, safe from any thread).
ScanFileSystem& RealScanFileSystem();

// What a scan pass needs besides the registry. The extension list is sorted
// in strcasecmp order and searched with the same comparison.
struct ScanSettings {
  const std::vector<std::string>* extensions = nullptr;
  // MD5 signature of the extension list (listing_cache.h).
  std::string signature;
  // "<data folder>/filefolder_"; empty: no cache file can be formed.
  std::string cachePrefix;
  ScanFileSystem* fs = nullptr;  // nullptr: the real file system
  // Counts the walk publishes as it goes; nullptr: none.
  ScanProgress* progress = nullptr;
};

// Binary search of `ext` in a strcasecmp-sorted list.
bool ContainsExtension(const std::vector<std::string>& sorted, const char* ext);

// Name splitting: `\` read as `/`, trailing '/' and ':' dropped; the name
// after the last '/' unless that '/' is the first character (then the whole
// text); the extension after the last '.' of the name when that dot is
// neither the name's first nor its last character, lower-cased (A-Z only).
void SplitName(const std::string& text, std::string& name, std::string& ext);

// Scans `path` (already normalised) into a listing block, assigning file ids
// and recording sizes. A missing path, a file with an unlisted extension, an
// empty folder or a walk that found nothing before the budget ran out gives
// the block with count 0. Logs (through the SDK log function) when the budget
// stopped the walk. `cutShort`, when given, tells whether the budget left
// part of the tree out (the walk stopped, or the depth limit shrank and
// skipped a folder).
moMemWrite ScanFolderListing(const std::string& path, const ScanSettings& settings, bool* cutShort = nullptr);

}  // namespace morvane
