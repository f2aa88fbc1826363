#include "net/session.h"

#include <unistd.h>

namespace morvane {

Mutex g_sessionMutex;
SessionLists g_sessions;

void ResetSession(ClientSession& session) {
  if (session.tcpSocket != -1) ::close(session.tcpSocket);
  session.tcpSocket = -1;
  session.udpSocket = -1;
  session.udpActive = 0;
  session.guid.clear();
  session.tcpOutput.clear();
  session.received.clear();
}

void ResetUdpSessionsOnSocket(int fd) {
  MutexLock lock(g_sessionMutex);
  for (auto& session : g_sessions.udp) {
    if (session->udpSocket == fd) ResetSession(*session);
  }
}

void DestroyAllSessions() {
  MutexLock lock(g_sessionMutex);
  for (auto* list : {&g_sessions.tcp, &g_sessions.udp}) {
    for (auto& session : *list) ResetSession(*session);
    list->clear();
  }
  for (auto& retired : g_sessions.retired) ResetSession(*retired.session);
  g_sessions.retired.clear();
}

void ReserveSessionLists(size_t reserve) {
  MutexLock lock(g_sessionMutex);
  g_sessions.tcp.reserve(reserve);
  g_sessions.udp.reserve(reserve);
}

}  // namespace morvane
