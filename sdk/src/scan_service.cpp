// DESIGN: resource scan thread body (ResFileScanRun).
//
// Runs on the caller's scan thread between InitMorvane and UninitMorvane.
// Turns the resource registry into the resource data headsets download
// (resource_data.h) whenever the resource version moves: polls the version
// every 400 ms and makes at most one pass every 4 s. A pass walks shared
// folders (folder_scan.h) or loads their cache files (listing_cache.h).
//
// Owns: the published frames (g_resourceListFrames, written only here) and
// the listing cache files. Reads: the resource version (atomic, no lock), the
// extension list and data folder paths (written by InitMorvane before
// g_initialized is raised, so the acquire load of that flag orders them).
// Locks, each taken alone and never nested: g_resourceMutex to copy the
// registry and to write listings back (never during a disk walk), the
// file-id and file-size mutexes while a listing is encoded,
// g_resourceListMutex to swap the frames, g_sessionMutex to move the
// sessions' resource-list generations.
//
// Waits go through the SDK clock in steps of at most 100 ms, so a stop
// request ends a wait promptly; a pass in progress runs to its end (each
// folder walk is bounded by its 32 s budget).
#include <cstdint>
#include <limits>

#include "data_folder.h"
#include "lifecycle.h"
#include "listing_cache.h"
#include "morvane/morvane.h"
#include "resource_data.h"
#include "settings.h"
#include "worker_wait.h"

namespace morvane {
namespace {

constexpr int64_t kVersionPollUs = 400'000;
constexpr int64_t kPassGapUs = 4'000'000;
// No version equals this: the first pass always runs.
constexpr uint64_t kNoVersionSeen = std::numeric_limits<uint64_t>::max();

void RunPass() {
  ScanSettings settings;
  settings.extensions = &g_extensionList;
  settings.signature = ExtensionSignature(g_extensionList);
  settings.cachePrefix = g_dataPaths.fileFolderPrefix;
  RunResourceScanPass(settings);
}

}  // namespace
}  // namespace morvane

void ResFileScanRun(std::atomic<bool>* stop, std::atomic<bool>* running) {
  using namespace morvane;
  if (stop == nullptr || running == nullptr) return;
  RunningFlag flag(*running);
  uint64_t lastSeen = kNoVersionSeen;
  while (!stop->load(std::memory_order_acquire)) {
    const uint64_t version = g_resourceVersion.load();
    if (!g_initialized.load(std::memory_order_acquire) || g_extensionList.empty() || version == lastSeen) {
      SleepUnlessStopped(*stop, kVersionPollUs);
      continue;
    }
    try {
      RunPass();
    } catch (...) {
      // Out of memory on a huge share: the pass is dropped and the next
      // version change tries again; nothing unwinds out of the thread body.
    }
    SleepUnlessStopped(*stop, kPassGapUs);
    lastSeen = version;
  }
}
