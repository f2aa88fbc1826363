// The status exports: the scan's view of each file or folder resource and
// the link's figures.
#include "morvane/morvane.h"
#include "net/session.h"
#include "net/session_io.h"
#include "scan_status.h"

using namespace morvane;

bool GetResourceScanStatus(int id, MorvaneScanStatus* status) {
  if (status == nullptr) return false;
  ScanStatus s;
  if (!GetScanStatus(id, s)) return false;
  status->state = static_cast<int>(s.state);
  status->folders = s.folders;
  status->videos = s.videos;
  status->lastScanMicros = s.lastBuildUs;
  status->scans = s.builds;
  return true;
}

bool GetLinkStats(MorvaneLinkStats* stats) {
  if (stats == nullptr) return false;
  auto connected = [](const std::vector<SessionPtr>& list) {
    int n = 0;
    for (const SessionPtr& s : list) {
      if (s->IsConnected() && !s->guid.empty()) ++n;
    }
    return n;
  };
  {
    MutexLock lock(g_sessionMutex);
    // Both lists are counted under one hold of the lock. A session counts only while it is
    // connected and has a non-empty guid. The two atomic counters below are read afterwards
    // without the lock.
    stats->tcpHeadsets = connected(g_sessions.tcp);
    stats->udpHeadsets = connected(g_sessions.udp);
  }
  stats->videoBytesSent = g_videoBytesStreamed.load(std::memory_order_relaxed);
  stats->scanPasses = g_scanPasses.load(std::memory_order_relaxed);
  return true;
}
