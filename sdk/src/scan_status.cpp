/*
 * Keeps one status entry per file or folder resource in a map keyed by id, guarded by a leaf
 * mutex. The registry code adds, forgets or clears entries; a ScanBuild never creates one. The
 * scan thread wraps each build in a ScanBuild, which marks the entry as scanning and points it at
 * its own atomic counters. End() or the destructor then sets the final or waiting state and clears
 * that pointer. GetScanStatus copies the entry and, while the pointer is set, overlays the live
 * counts.
 */
#include "scan_status.h"

#include <vector>

#include "clock.h"
#include "listing_format.h"

namespace morvane {
namespace {

struct Entry {
  ScanStatus status;
  const ScanProgress* progress = nullptr;  // set while a walk runs
};

Mutex g_scanStatusMutex;  // guards g_scanStatus; taken alone
std::map<int32_t, Entry> g_scanStatus MORVANE_GUARDED_BY(g_scanStatusMutex);

}  // namespace

std::atomic<uint64_t> g_scanPasses{0};

bool GetScanStatus(int32_t id, ScanStatus& out) {
  MutexLock lock(g_scanStatusMutex);
  auto it = g_scanStatus.find(id);
  if (it == g_scanStatus.end()) return false;
  out = it->second.status;
  // During a walk the live counts replace the stored ones; the state and build figures still come
  // from the table.
  if (const ScanProgress* p = it->second.progress; p != nullptr) {
    out.folders = p->folders.load(std::memory_order_relaxed);
    out.videos = p->videos.load(std::memory_order_relaxed);
  }
  return true;
}

void NoteScanResourceAdded(int32_t id) {
  MutexLock lock(g_scanStatusMutex);
  // try_emplace leaves an existing entry and its counts untouched.
  g_scanStatus.try_emplace(id);
}

void ForgetScanStatus(int32_t id) {
  MutexLock lock(g_scanStatusMutex);
  g_scanStatus.erase(id);
}

void ClearScanStatus() {
  MutexLock lock(g_scanStatusMutex);
  g_scanStatus.clear();
}

ScanBuild::ScanBuild(int32_t id) : id_(id), beganUs_(NowMicros()) {
  MutexLock lock(g_scanStatusMutex);
  // A resource removed while its copy is being built is not brought back.
  auto it = g_scanStatus.find(id_);
  if (it == g_scanStatus.end()) return;
  it->second.status.state = ScanState::kScanning;
  it->second.progress = &progress_;
}

ScanBuild::~ScanBuild() {
  // After End() there is nothing to undo; otherwise the build was abandoned and the entry goes
  // back to waiting.
  if (ended_) return;
  MutexLock lock(g_scanStatusMutex);
  auto it = g_scanStatus.find(id_);
  // Only resets an entry that still points at this build's counters.
  if (it == g_scanStatus.end() || it->second.progress != &progress_) return;
  it->second.status.state = ScanState::kWaiting;
  it->second.progress = nullptr;
}

void ScanBuild::End(ScanState state, const moMemWrite& listing) {
  // The duration and the decoding are done before the lock, so the status mutex is not held while
  // a listing is decoded.
  const int64_t durationUs = NowMicros() - beganUs_;
  int32_t folders = 0;
  int32_t videos = 0;
  CountListing(listing, folders, videos);
  ended_ = true;
  MutexLock lock(g_scanStatusMutex);
  auto it = g_scanStatus.find(id_);
  if (it == g_scanStatus.end()) return;
  ScanStatus& s = it->second.status;
  s.state = state;
  s.folders = folders;
  s.videos = videos;
  s.lastBuildUs = durationUs;
  ++s.builds;
  it->second.progress = nullptr;
}

// A record with isDir 0 counts as a video; a directory counts as a folder unless its parent is the
// root marker, which excludes the shared folder itself. For example, the root, two subfolders and
// five files give folders 2 and videos 5.
void CountListing(const moMemWrite& listing, int32_t& folders, int32_t& videos) {
  folders = 0;
  videos = 0;
  std::vector<ListingRecord> records;
  if (listing.Size() <= 0 || !DecodeListing(listing.Bytes(), static_cast<size_t>(listing.Size()), records)) return;
  for (const ListingRecord& r : records) {
    if (r.isDir == 0) {
      ++videos;
    } else if (r.parentId != kListingRootParentId) {
      ++folders;
    }
  }
}

}  // namespace morvane
