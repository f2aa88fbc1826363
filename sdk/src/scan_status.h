// What the owner can see of the scanning, per file or folder resource:
// whether its listing waits for its first build, is being built from the
// disk, was built (completely, or cut short by the time budget) or was
// loaded from its cache file; how many folders and video files it holds
// (while a walk runs: found so far); how long the last build took.
//
// Written by the scan thread, read by any thread through the SDK's status
// export. g_scanStatusMutex guards the table; it is a leaf (taken under the
// resource mutex when the registry changes, never holding another). A walk in
// progress publishes its counts through atomics the table points at; the
// scan thread clears that pointer, under the mutex, before the counters go.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "archive.h"
#include "thread_annotations.h"

namespace morvane {

enum class ScanState : int32_t {
  kWaiting = 0,    // registered, no listing built yet
  kScanning = 1,   // its folder is being walked now
  kBuilt = 2,      // built from the disk, the whole tree
  kCutShort = 3,   // built from the disk, but the time budget cut the walk short
  kFromCache = 4,  // loaded from its cache file
};

// Counts a walk in progress publishes (relaxed: they are figures for a
// person, read while they move).
struct ScanProgress {
  std::atomic<int32_t> folders{0};
  std::atomic<int32_t> videos{0};
};

struct ScanStatus {
  ScanState state = ScanState::kWaiting;
  int32_t folders = 0;  // below the shared folder (not counting itself)
  int32_t videos = 0;
  int64_t lastBuildUs = -1;  // duration of the last build; -1 before the first
  int64_t builds = 0;        // builds since InitMorvane (disk or cache)
};

// The status of resource `id`: false when it is not a file or folder
// resource the scan knows (removed, or never added).
bool GetScanStatus(int32_t id, ScanStatus& out);

// A file or folder resource was added (waiting) or removed (forgotten), or
// the registry was emptied.
void NoteScanResourceAdded(int32_t id);
void ForgetScanStatus(int32_t id);
void ClearScanStatus();

// One build of the listing of resource `id` (from the cache or the disk),
// on the scan thread: from construction the resource shows as being
// scanned, with the counts the walk publishes in progress(); End() records
// the outcome and the duration. A build abandoned by an exception leaves
// the resource waiting again.
class ScanBuild {
 public:
  explicit ScanBuild(int32_t id);
  ~ScanBuild();
  ScanBuild(const ScanBuild&) = delete;
  ScanBuild& operator=(const ScanBuild&) = delete;

  ScanProgress* progress() { return &progress_; }
  void End(ScanState state, const moMemWrite& listing);

 private:
  const int32_t id_;
  const int64_t beganUs_;
  ScanProgress progress_;
  bool ended_ = false;
};

// Folders (below the root) and files of a listing block; zeros for a block
// that does not decode.
void CountListing(const moMemWrite& listing, int32_t& folders, int32_t& videos);

// Scan passes run since the process started (a pass builds the missing
// listings and publishes the resource list).
extern std::atomic<uint64_t> g_scanPasses;

}  // namespace morvane
