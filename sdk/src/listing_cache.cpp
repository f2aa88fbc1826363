/*
 * Finds, checks, loads and writes each resource's listing cache file. The file name comes from an
 * MD5 of the resource path joined with the extension signature. LoadListingCache accepts a file
 * only when its header names this path, signature and format and the stamp taken now still matches
 * the stored one; it then re-encodes the listing with this process's file ids. WriteListingCache
 * stores the listing with a stamp, preferably one taken before the walk, through an atomic write.
 * Stamps go through the settings' ScanFileSystem, while the cache file itself is read with plain
 * POSIX calls.
 */
#include "listing_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "atomic_file.h"
#include "file_ids.h"
#include "md5.h"

namespace morvane {
namespace {

// A null fs in the settings falls back to the real file system, so only callers that install their
// own see anything else.
ScanFileSystem& FsOf(const ScanSettings& settings) {
  return settings.fs != nullptr ? *settings.fs : RealScanFileSystem();
}

// Reads a whole file of 1 to 2^31-1 bytes.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Only a regular file of 1 to kMaxBufferBytes bytes is read. A read returning 0 before the fstat
  // size is reached fails, so a file that shrank since fstat is refused rather than zero-filled.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= kMaxBufferBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        ok = false;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Each entry is followed by ';', so {"avi", "mkv"} hashes "avi;mkv;". The caller must pass a
// sorted list so that the same set always gives the same signature.
std::string ExtensionSignature(const std::vector<std::string>& sorted) {
  if (sorted.empty()) return {};
  std::string joined;
  for (const std::string& ext : sorted) {
    joined += ext;
    joined += ';';
  }
  return Md5Hex(Md5Of(joined.data(), joined.size()));
}

bool ListingCachePath(const std::string& prefix, const std::string& path, const std::string& signature,
                      std::string& cachePath) {
  if (prefix.empty()) return false;
  // Path and signature are joined without a separator before hashing. A new extension list yields
  // a new cache name, and the old file is left behind.
  const std::string key = path + signature;
  cachePath = prefix + Md5Hex(Md5Of(key.data(), key.size())) + kListingCacheSuffix;
  return true;
}

bool TakeFolderStamp(ScanFileSystem& fs, const std::string& path, FolderStamp& stamp) {
  struct stat st {};
  if (!fs.Stat(path, st)) return false;
  stamp.ctime = static_cast<int64_t>(st.st_ctim.tv_sec);
  stamp.atime = static_cast<int64_t>(st.st_atim.tv_sec);
  stamp.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.mode = static_cast<uint32_t>(st.st_mode);
  // A non-folder keeps a count of 0. In a folder only "." and ".." are skipped, so hidden names
  // such as ".x" are counted.
  stamp.entryCount = 0;
  if (S_ISDIR(st.st_mode)) {
    std::unique_ptr<FolderReader> reader = fs.OpenFolder(path);
    if (reader == nullptr) return false;
    while (const char* name = reader->Next()) {
      const bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
      if (!dots) ++stamp.entryCount;
    }
  }
  return true;
}

bool LoadListingCache(const std::string& path, const ScanSettings& settings, moMemWrite& listing) {
  std::string cachePath;
  if (!ListingCachePath(settings.cachePrefix, path, settings.signature, cachePath)) return false;
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(cachePath, bytes)) return false;

  // The cache must describe this folder, with this file-type list, in this
  // format, and the folder must not have changed since it was written.
  ListingCacheHeader header;
  size_t offset = 0;
  if (!DecodeListingCacheHeader(bytes.data(), bytes.size(), header, &offset)) return false;
  if (header.magic != kListingCacheMagic || header.version != kListingCacheVersion ||
      header.format != kResourceDataVersion || header.path != path || header.signature != settings.signature) {
    return false;
  }
  FolderStamp fresh;
  // A fresh stamp is required: a folder that changed since the cache was written fails here, even
  // if the header matches.
  if (!TakeFolderStamp(FsOf(settings), path, fresh) || !StampStillValid(header.stamp, fresh)) return false;
  const size_t left = bytes.size() - offset;
  // The listing must fit in the bytes after the header; anything past listingLength is ignored.
  if (header.listingLength < 1 || static_cast<size_t>(header.listingLength) > left) return false;

  // Every stored id positive and every path non-empty, or the cache is
  // not trusted at all.
  std::vector<ListingRecord> records;
  if (!DecodeListing(bytes.data() + offset, static_cast<size_t>(header.listingLength), records)) return false;
  for (const ListingRecord& r : records) {
    if (r.id < 1 || r.path.empty()) return false;
  }
  // These point into records, so records must not be resized until FileIdsOf and RecordFileSizes
  // are done; ids[i] is the current id of records[i].path.
  std::vector<const std::string*> paths;
  std::vector<std::pair<const std::string*, int64_t>> sizes;
  paths.reserve(records.size());
  sizes.reserve(records.size());
  for (const ListingRecord& r : records) {
    paths.push_back(&r.path);
    sizes.emplace_back(&r.path, r.size);
  }
  std::vector<int32_t> ids;
  FileIdsOf(paths, ids);
  RecordFileSizes(sizes);
  std::unordered_map<int32_t, int32_t> current;
  current.reserve(records.size());
  // Maps each stored id to this process's id for the same path; if a stored id repeats, the later
  // record wins.
  for (size_t i = 0; i < records.size(); ++i) current.insert_or_assign(records[i].id, ids[i]);

  // File ids belong to this process: the listing is rewritten with the ids
  // the paths have now.
  moMemWrite out;
  out.Reserve(header.listingLength);
  int count = static_cast<int>(records.size());
  out.Serialize(count);
  std::vector<int32_t> children;
  for (size_t i = 0; i < records.size(); ++i) {
    ListingRecord& r = records[i];
    // A parent that is root, non-positive or unknown becomes kListingRootParentId, and unknown
    // children are dropped. For example, a stored parent 7 whose path now has id 42 is written as
    // 42.
    auto parent = r.parentId > 0 ? current.find(r.parentId) : current.end();
    r.parentId = parent != current.end() ? parent->second : kListingRootParentId;
    children.clear();
    for (int32_t child : r.childIds) {
      if (auto it = current.find(child); it != current.end()) children.push_back(it->second);
    }
    r.childIds.swap(children);
    r.id = ids[i];
    WriteListingRecord(out, r);
  }
  // Assigned only after every step succeeded, so any earlier return leaves the caller's listing as
  // it was.
  listing = std::move(out);
  return true;
}

bool TakeListingStamp(const std::string& path, const ScanSettings& settings, FolderStamp& stamp) {
  return TakeFolderStamp(FsOf(settings), path, stamp);
}

bool WriteListingCache(const std::string& path, const ScanSettings& settings, const moMemWrite& listing,
                       const FolderStamp* taken_before_walk) {
  if (listing.Size() < 1 || listing.Size() > kMaxBufferBytes) return false;
  std::string cachePath;
  if (!ListingCachePath(settings.cachePrefix, path, settings.signature, cachePath)) return false;
  ListingCacheHeader header;
  header.path = path;
  header.signature = settings.signature;
  // The stored stamp comes from before the walk when given; otherwise a stamp taken now, which
  // fails the write if the path cannot be examined.
  if (taken_before_walk) {
    header.stamp = *taken_before_walk;
  } else if (!TakeFolderStamp(FsOf(settings), path, header.stamp)) {
    return false;
  }
  const std::vector<uint8_t> file =
      EncodeListingCache(header, listing.Bytes(), static_cast<int32_t>(listing.Size()));
  return WriteFileAtomic(cachePath, file.data(), static_cast<int64_t>(file.size()));
}

}  // namespace morvane
