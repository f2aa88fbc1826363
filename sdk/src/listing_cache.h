// Listing cache files: one per shared file or folder, in the data folder,
// so that a restart does not rescan unchanged folders. Layout in
// listing_format.h. A cache file is valid while the resource path's stamp
// (ctime, mtime, size, mode, entry count; not atime) still matches and it was
// written for the same path and the same extension list. Files are written
// atomically after a disk scan and never deleted.
//
// Runs on the scan thread; takes the file-id and file-size mutexes through
// file_ids.h only.
#pragma once

#include <string>
#include <vector>

#include "archive.h"
#include "folder_scan.h"
#include "listing_format.h"

namespace morvane {

// Lower-case hex MD5 of the sorted list joined with ";" after every entry;
// empty for an empty list.
std::string ExtensionSignature(const std::vector<std::string>& sorted);

// "<prefix><md5hex(path + signature)>.ffcache"; false when prefix is empty.
bool ListingCachePath(const std::string& prefix, const std::string& path, const std::string& signature,
                      std::string& cachePath);

// Stamp of `path` through `fs`; false when it cannot be examined (for a
// folder: also when it cannot be opened to count its entries).
bool TakeFolderStamp(ScanFileSystem& fs, const std::string& path, FolderStamp& stamp);

// Loads the cached listing of `path` into `listing`, with the ids of this
// process (assigned for new paths) and the sizes recorded. False, with
// `listing` untouched, when any check fails.
bool LoadListingCache(const std::string& path, const ScanSettings& settings, moMemWrite& listing);

// The stamp of `path` as the scan settings' file system sees it.
bool TakeListingStamp(const std::string& path, const ScanSettings& settings, FolderStamp& stamp);

// Writes the cache file of `path` when the listing is 1 to 2^31-1 bytes, the
// cache path can be formed and the stamp taken. True when written.
// `taken_before_walk`, when given, is the stamp to store: taken before the
// walk, it makes a folder that changed during the walk fail the next load,
// where a stamp taken afterwards would vouch for a listing that misses the
// change.
bool WriteListingCache(const std::string& path, const ScanSettings& settings, const moMemWrite& listing,
                       const FolderStamp* taken_before_walk = nullptr);

}  // namespace morvane
