/*
 * Builds the ServerAnnounce record from a snapshot of the settings, the listener addresses and the
 * server identity. CopyListenerAddresses copies the four socket lists and needs g_socketMutex
 * held. BuildAnnounceRecord reads settings under g_settingsMutex, puts a time-derived dummy in the
 * password text and derives the two proofs from the real password. The LAN form reads the live ID
 * and UUID directly; the relay form reads the confirmed copies under g_identityMutex.
 */
#include "net/announce.h"

#include <cstring>

#include "identity.h"
#include "net/udp_messages.h"
#include "settings.h"

namespace morvane {

ListenerAddresses CopyListenerAddresses() {
  ListenerAddresses out;
  for (const BoundSocket& s : g_sockets.tcp4) out.tcp4.push_back(s.addr);
  for (const BoundSocket& s : g_sockets.tcp6) out.tcp6.push_back(s.addr);
  for (const BoundSocket& s : g_sockets.udp4) out.udp4.push_back(s.addr);
  for (const BoundSocket& s : g_sockets.udp6) out.udp6.push_back(s.addr);
  return out;
}

std::vector<uint8_t> BuildAnnounceRecord(AnnounceForm form, const ListenerAddresses& listeners, int64_t nowUs) {
  AnnounceFields f;
  std::string password;
  {
    MutexLock lock(g_settingsMutex);
    f.serverName = g_settings.selfName;
    password = g_settings.password;
    f.deletable = g_settings.deletable;
    f.modifiableFromVR = g_settings.modifiableFromVR;
    f.remoteLinkEnabled = g_settings.remoteLinkEnabled;
  }
  f.passwordText = AnnounceDummyPassword(nowUs);
  AnnounceProofs(password, f.proof1, f.proof2);
  f.tcp4 = listeners.tcp4;
  f.tcp6 = listeners.tcp6;
  f.udp4 = listeners.udp4;
  f.udp6 = listeners.udp6;
  if (form == AnnounceForm::kLan) {
    std::memcpy(f.serverId, g_cUdpServerID, sizeof f.serverId);
    std::memcpy(f.uuid, g_ucServerUuid, sizeof f.uuid);
  } else {
    MutexLock lock(g_identityMutex);
    std::memcpy(f.serverId, g_cConfirmedServerID, sizeof f.serverId);
    std::memcpy(f.uuid, g_ucConfirmedUuid, sizeof f.uuid);
  }
  return BuildServerAnnounce(f);
}

}  // namespace morvane
