// Benchmark driver of the folder scan (run by bench/scan_bench.sh): one scan
// pass over a registry holding one shared folder, in this process, without
// sockets or InitMorvane.
//
//   morvane_scan_bench full   ROOT DATA_DIR   rebuild from the disk, write the cache
//   morvane_scan_bench cached ROOT DATA_DIR   a start: the cache file answers
//
// Prints "listing_us=<listing step> pass_us=<whole pass> nodes=<count>
// payload=<bytes>"; exits 1 when the cached start had to walk the disk.
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "folder_scan.h"
#include "lifecycle.h"
#include "listing_cache.h"
#include "morvane/morvane.h"
#include "resource_data.h"
#include "resources.h"

namespace {

// Counts lstat calls, so a cached start that walked is caught.
class CountingFs final : public morvane::ScanFileSystem {
 public:
  bool Stat(const std::string& p, struct stat& st) override { return morvane::RealScanFileSystem().Stat(p, st); }
  bool Lstat(const std::string& p, struct stat& st) override {
    ++lstats;
    return morvane::RealScanFileSystem().Lstat(p, st);
  }
  std::unique_ptr<morvane::FolderReader> OpenFolder(const std::string& p) override {
    return morvane::RealScanFileSystem().OpenFolder(p);
  }
  long lstats = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace morvane;
  if (argc != 4 || (std::strcmp(argv[1], "full") != 0 && std::strcmp(argv[1], "cached") != 0)) {
    std::fprintf(stderr, "usage: %s full|cached ROOT DATA_DIR\n", argv[0]);
    return 2;
  }
  const bool full = std::strcmp(argv[1], "full") == 0;
  const std::string root = argv[2];
  const std::vector<std::string> extensions = BuildExtensionList();
  CountingFs fs;
  ScanSettings settings;
  settings.extensions = &extensions;
  settings.signature = ExtensionSignature(extensions);
  settings.cachePrefix = std::string(argv[3]) + "/filefolder_";
  settings.fs = &fs;

  // The listing step alone, as the pass runs it.
  int64_t start = NowMicros();
  moMemWrite listing;
  if (full) {
    listing = ScanFolderListing(root, settings);
    WriteListingCache(root, settings, listing);
  } else if (!LoadListingCache(root, settings, listing)) {
    std::fprintf(stderr, "no valid cache for %s\n", root.c_str());
    return 1;
  }
  const int64_t listingUs = NowMicros() - start;

  // The whole pass (payload, compression, publication) the same way.
  const int id = AddFileFolderResource(root.c_str());
  if (full) RefreshResource(id);
  const long lstatsBefore = fs.lstats;
  start = NowMicros();
  RunResourceScanPass(settings);
  const int64_t passUs = NowMicros() - start;
  if (!full && fs.lstats != lstatsBefore) {
    std::fprintf(stderr, "the cached start walked the disk\n");
    return 1;
  }
  int32_t nodes = 0;
  if (listing.Size() >= 4) std::memcpy(&nodes, listing.Bytes(), 4);
  size_t payload = 0;
  {
    MutexLock lock(g_resourceListMutex);
    payload = g_resourceListFrames.plain != nullptr ? g_resourceListFrames.plain->size() : 0;
  }
  std::printf("listing_us=%lld pass_us=%lld nodes=%d payload=%zu\n", static_cast<long long>(listingUs),
              static_cast<long long>(passUs), nodes, payload);
  return 0;
}
