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
  // The banned notice is built once; it never changes. Nothing goes to the
  // relays until the host has applied the owner's settings.
  g_bannedNoticeFrame = BuildBannedNoticeFrame();
  g_relayTrafficAllowed.store(false);

  // Every file the SDK keeps lives in the working directory.
  g_dataPaths = ReadDataPaths();

  // Sizes first: a file of the wrong size is ignored rather than half read.
  // The UUID of an earlier initialisation must not survive a failed load.
  const int64_t domain4Size = FileSizeOrMinusOne(g_dataPaths.domain4);
  const int64_t domain6Size = FileSizeOrMinusOne(g_dataPaths.domain6);
  const int64_t table4Size = FileSizeOrMinusOne(g_dataPaths.netTable4);
  const int64_t table6Size = FileSizeOrMinusOne(g_dataPaths.netTable6);
  const int64_t uuidSize = FileSizeOrMinusOne(g_dataPaths.uuid);
  std::memset(g_ucServerUuid, 0, sizeof g_ucServerUuid);

  // The identity by which the relays know this server.
  LoadOrCreateIdentity(uuidSize);

  // Relay addresses: built-in, resolved earlier, and handed out by relays.
  LoadRelayTablesAndParse(domain4Size, domain6Size, table4Size, table6Size);

  // What the host chose, before any socket can announce it.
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

  // One socket per usable local address; the SDK is usable when at least one
  // family has both a TCP listener and a UDP socket. The self IP string is
  // what later address changes are compared with.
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

  // Room for a typical number of resources and sessions up front.
  ReserveResourceLists(kListReserve);
  ReserveSessionLists(kListReserve);

  // The file types the scanner lists.
  g_extensionList = BuildExtensionList();

  if (ok) {
    // Registration starts at once, with the keep-alive window open; the
    // relay host names are resolved in the background.
    ResetRelayLinkState();
    g_relayKeepAliveWindowEndUs.store(NowMicros() + kRelayKeepAliveWindowUs);
    if (!StartRelayNameResolver()) {
      CloseAllSockets();
      return false;
    }
    g_initialized.store(true);
    return true;
  }
  // No usable socket pair: nothing is left running or open.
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
    // No more relay keep-alives; the resolver is asked to stop.
    g_relayKeepAliveWindowEndUs.store(0);
    StopRelayNameResolver();
    // Headsets are disconnected before what they read goes away.
    DestroyAllSessions();
    // The shares go (the id counter survives, so ids are never reused).
    ClearResourceLists();
    // Chunks the video reader pooled or queued.
    FreeAllVideoBuffers();
    CloseAllSockets();
  } catch (...) {
  }
  // The workers' next wait for initialisation blocks again.
  g_initialized.store(false);
}
