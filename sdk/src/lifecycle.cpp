// InitMorvane and UninitMorvane.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "archive.h"
#include "atomic_file.h"
#include "clock.h"
#include "data_folder.h"
#include "folder_scan.h"
#include "identity.h"
#include "lifecycle.h"
#include "morvane/morvane.h"
#include "net/address_source.h"
#include "net/bound_sockets.h"
#include "net/protocol.h"
#include "net/relay_lists.h"
#include "net/self_ip.h"
#include "net/session.h"
#include "resources.h"
#include "settings.h"
#include "video_request.h"

namespace morvane {

std::vector<uint8_t> g_bannedNoticeFrame;
std::vector<std::string> g_extensionList;

namespace {

constexpr const char* kExtensions[] = {"srt", "ass",  "ssa",  "sup",  "rm",   "ts",   "iso",  "3gp",
                                       "avi", "asf",  "f4v",  "flv",  "m2ts", "ssif", "m3u8", "m3u",
                                       "m4v", "mkv",  "mk3d", "mp4",  "mpeg", "mpg",  "mov",  "mts",
                                       "ogv", "rmvb", "vob",  "webm", "wmv",  "wtv",  "divx", "dvr-ms"};

bool CaseLess(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }

std::string HostNameOrEmpty() {
  char name[1024] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::vector<uint8_t> BuildBannedNoticeFrame() {
  moMemWrite out;
  WriteU32(out, kTagServerStream);
  WriteU32(out, 8);
  WriteU32(out, g_iRsp_Banned);
  WriteU32(out, kBannedNoticeValue);
  return out.Data();
}

std::vector<std::string> BuildExtensionList() {
  std::vector<std::string> list(std::begin(kExtensions), std::end(kExtensions));
  std::sort(list.begin(), list.end(), CaseLess);
  return list;
}

bool IsListedExtension(const char* extension) {
  return extension != nullptr && ContainsExtension(g_extensionList, extension);
}

namespace {

bool InitMorvaneImpl(int tcpPort, int udpPort, int clientPort, const char* selfName, const char* password,
                     bool deletable) {
  // 1. The banned notice frame; the relays wait for the host's settings.
  g_bannedNoticeFrame = BuildBannedNoticeFrame();
  g_relayTrafficAllowed.store(false);

  // 2. Data folder.
  g_dataPaths = ReadDataPaths();

  // 3. File sizes; the UUID is cleared before it is loaded or generated.
  const int64_t domain4Size = FileSizeOrMinusOne(g_dataPaths.domain4);
  const int64_t domain6Size = FileSizeOrMinusOne(g_dataPaths.domain6);
  const int64_t table4Size = FileSizeOrMinusOne(g_dataPaths.netTable4);
  const int64_t table6Size = FileSizeOrMinusOne(g_dataPaths.netTable6);
  const int64_t uuidSize = FileSizeOrMinusOne(g_dataPaths.uuid);
  std::memset(g_ucServerUuid, 0, sizeof g_ucServerUuid);

  // 4. Identity.
  LoadOrCreateIdentity(uuidSize);

  // 5. Relay tables and lists.
  LoadRelayTablesAndParse(domain4Size, domain6Size, table4Size, table6Size);

  // 6. Settings and ports.
  {
    MutexLock lock(g_settingsMutex);
    if (selfName != nullptr) g_settings.selfName = selfName;
    if (password != nullptr) g_settings.password = password;
    g_settings.deletable = deletable ? 1 : 0;
  }
  BumpResourceVersion();
  g_netParams.clientPort.store(clientPort);
  g_netParams.tcpPort.store(tcpPort);
  g_netParams.udpPort.store(udpPort);

  // 7. Sockets and the self IP string.
  bool ok;
  {
    const std::string hostName = GetAddressSource().HostName();
    MutexLock lock(g_socketMutex);
    RebuildBoundSockets(hostName, SocketKind::kTcp, AF_INET, tcpPort, g_sockets.tcp4);
    RebuildBoundSockets(hostName, SocketKind::kUdp, AF_INET, udpPort, g_sockets.udp4);
    RebuildBoundSockets(hostName, SocketKind::kTcp, AF_INET6, tcpPort, g_sockets.tcp6);
    RebuildBoundSockets(hostName, SocketKind::kUdp, AF_INET6, udpPort, g_sockets.udp6);
    ok = (!g_sockets.tcp4.empty() && !g_sockets.udp4.empty()) || (!g_sockets.tcp6.empty() && !g_sockets.udp6.empty());
    InitSelfIP();
  }

  // 8. Allocation hints.
  ReserveResourceLists(kListReserve);
  ReserveSessionLists(kListReserve);

  // 9. Extension list.
  g_extensionList = BuildExtensionList();

  if (ok) {
    // 10. Relay link state and the resolver.
    ResetRelayLinkState();
    g_relayKeepAliveWindowEndUs.store(NowMicros() + kRelayKeepAliveWindowUs);
    if (!StartRelayNameResolver()) {
      CloseAllSockets();
      return false;
    }
    g_initialized.store(true);
    return true;
  }
  // 11. No usable socket pair.
  StopRelayNameResolver();
  CloseAllSockets();
  return false;
}

}  // namespace
}  // namespace morvane

using namespace morvane;

bool InitMorvane(int tcpPort, int udpPort, int clientPort, const char* selfName, const char* password, bool deletable) {
  try {
    return InitMorvaneImpl(tcpPort, udpPort, clientPort, selfName, password, deletable);
  } catch (...) {
    try {
      StopRelayNameResolver();
      CloseAllSockets();
    } catch (...) {
    }
    return false;
  }
}

bool InitMorvane(int tcpPort, int udpPort, int clientPort, const char* password, bool deletable) {
  std::string host;
  try {
    host = HostNameOrEmpty();
  } catch (...) {
    return false;
  }
  return InitMorvane(tcpPort, udpPort, clientPort, host.c_str(), password, deletable);
}

bool InitMorvane(int tcpPort, int udpPort, int clientPort) {
  return InitMorvane(tcpPort, udpPort, clientPort, "", false);
}

bool InitMorvane(int tcpPort, int udpPort, int clientPort, const char* selfName, const char* password, bool deletable,
                 int relayTcpPort, int relayUdpPort, int relayProbeBasePort) {
  g_netParams.relayTcpPort.store(relayTcpPort);
  g_netParams.relayUdpPort.store(relayUdpPort);
  g_netParams.relayProbeBasePort.store(relayProbeBasePort);
  return InitMorvane(tcpPort, udpPort, clientPort, selfName, password, deletable);
}

void UninitMorvane() {
  try {
    // 1-2. Resolver and relay keep-alive window.
    g_relayKeepAliveWindowEndUs.store(0);
    StopRelayNameResolver();
    // 3. Sessions.
    DestroyAllSessions();
    // 4. Registry lists (the id counter survives).
    ClearResourceLists();
    // 5. Video buffers.
    FreeAllVideoBuffers();
    // 6. Sockets.
    CloseAllSockets();
  } catch (...) {
  }
  // 7.
  g_initialized.store(false);
}
