// The published resource data: the whole registry as one plain stream frame
// and its zlib-compressed copy (layouts in listing_format.h), rebuilt by the
// scan thread and read by the session code (tagged clients get the
// compressed frame, the others the plain one).
//
// Locks: g_resourceListMutex guards g_resourceListFrames and is taken alone;
// the scan pass takes g_resourceMutex (to copy the registry and to write
// listings back) and g_sessionMutex (to move the sessions' resource-list
// generations) one at a time, never nested, and never while walking a disk.
#pragma once

#include <cstdint>
#include <vector>

#include "archive.h"
#include "folder_scan.h"
#include "net/messages.h"
#include "thread_annotations.h"

namespace morvane {

// Shared and never changed once published, so every session's output can
// hold the same bytes without a copy.
struct ResourceListFrames {
  SharedBytes plain;       // null before the first pass
  SharedBytes compressed;  // null before the first pass or when compression failed
};

// Guards g_resourceListFrames; taken alone. The pair is swapped as a whole,
// so a reader sees either the old or the new pair.
extern Mutex g_resourceListMutex;
extern ResourceListFrames g_resourceListFrames MORVANE_GUARDED_BY(g_resourceListMutex);

// kTagServerStream, payload length, payload.
std::vector<uint8_t> BuildPlainResourceFrame(const moMemWrite& payload);
// kTagServerStreamCompressed, payload length, compressed length, zlib stream
// at level 1, verified by decompressing it. Empty (and logged) when the
// compression or the verification fails.
std::vector<uint8_t> BuildCompressedResourceFrame(const moMemWrite& payload);

// Replaces the published pair. When the plain frame's bytes differ from the
// previous one's, every session of both lists gets its resource-list
// generation incremented; an identical rebuild is not announced.
void PublishResourceFrames(ResourceListFrames frames) MORVANE_EXCLUDES(g_resourceListMutex);

// One pass of the scan loop: copies the registry, takes the deleted paths,
// builds missing listings (from the cache file when the record is not marked
// for rebuild, else from the disk, writing the cache file after a disk scan),
// writes the listings back by id, builds and publishes the frames.
void RunResourceScanPass(const ScanSettings& settings);

}  // namespace morvane
