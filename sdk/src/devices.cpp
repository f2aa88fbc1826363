// Device functions: connected headsets as seen through the live session
// lists. There is no device table; every answer is a snapshot taken under
// the session mutex. A ban is a flag on the device's current sessions, and
// the GUID is remembered so the device's later sessions start banned.
#include <cstring>
#include <string>
#include <vector>

#include "morvane/morvane.h"
#include "net/session.h"
#include "settings.h"

namespace morvane {
namespace {

// The preferred connected session of `guid`: UDP-active beats TCP, then the
// later last activity; the first found wins a tie (TCP list searched first).
ClientSession* FindDevice(const char* guid) MORVANE_REQUIRES(g_sessionMutex) {
  if (guid == nullptr || *guid == '\0') return nullptr;
  ClientSession* best = nullptr;
  for (auto* list : {&g_sessions.tcp, &g_sessions.udp}) {
    for (auto& session : *list) {
      if (!session->IsConnected() || session->guid != guid) continue;
      if (best == nullptr || (session->udpActive != 0 && best->udpActive == 0) ||
          ((session->udpActive != 0) == (best->udpActive != 0) && session->lastActivityUs > best->lastActivityUs)) {
        best = session.get();
      }
    }
  }
  return best;
}

}  // namespace
}  // namespace morvane

using namespace morvane;

int GetAllDeviceGuid(char* buf, int size) {
  try {
    std::vector<std::string> guids;
    {
      MutexLock lock(g_sessionMutex);
      for (auto* list : {&g_sessions.tcp, &g_sessions.udp}) {
        for (auto& session : *list) {
          if (!session->IsConnected() || session->guid.empty()) continue;
          bool seen = false;
          for (const std::string& g : guids) seen = seen || g == session->guid;
          if (!seen) guids.push_back(session->guid);
        }
      }
    }
    int64_t needed = 1;
    for (const std::string& g : guids) needed += static_cast<int64_t>(g.size()) + 1;
    if (buf != nullptr && size > 0) {
      int64_t at = 0;
      for (const std::string& g : guids) {
        // The GUID, its NUL and the final NUL must all fit.
        if (at + static_cast<int64_t>(g.size()) + 2 > size) break;
        std::memcpy(buf + at, g.data(), g.size());
        at += static_cast<int64_t>(g.size());
        buf[at++] = '\0';
      }
      buf[at] = '\0';
    }
    return static_cast<int>(needed);
  } catch (...) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return 1;
  }
}

int GetDeviceName(const char* guid, char* buf, int size) {
  try {
    std::string text;
    {
      MutexLock lock(g_sessionMutex);
      if (ClientSession* s = FindDevice(guid); s != nullptr) text = s->name + " IP:" + s->address;
    }
    return CopyTextOut(text, buf, size);
  } catch (...) {
    return CopyTextOut(std::string(), buf, size);
  }
}

bool IsDisconnected(const char* guid) {
  MutexLock lock(g_sessionMutex);
  return FindDevice(guid) == nullptr;
}

bool IsBanned(const char* guid) {
  MutexLock lock(g_sessionMutex);
  const ClientSession* s = FindDevice(guid);
  return s != nullptr && s->banned.load() != 0;
}

void BanDevice(const char* guid, bool ban) {
  if (guid == nullptr) return;
  try {
    MutexLock lock(g_sessionMutex);
    bool matched = false;
    for (auto* list : {&g_sessions.tcp, &g_sessions.udp}) {
      for (auto& session : *list) {
        if (session->IsConnected() && session->guid == guid) {
          session->banned.store(ban ? 1 : 0);
          matched = true;
        }
      }
    }
    // A ban set on a connected device follows it to its next sessions; a ban
    // of a device that is not connected changes nothing.
    if (!ban) {
      g_sessions.bannedGuids.erase(guid);
    } else if (matched) {
      g_sessions.bannedGuids.insert(guid);
    }
  } catch (...) {
  }
}
