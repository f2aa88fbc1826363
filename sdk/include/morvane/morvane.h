// Public interface of libmorvane.so, the link SDK.
//
// One process-wide SDK instance lives behind these free functions. Contracts
// shared by every function:
//  - No exception leaves any of them; failures are reported by the results
//    documented below (adders return -1, setters ignore invalid arguments).
//  - Strings passed in are NUL-terminated UTF-8 owned by the caller and copied
//    before the call returns. A null pointer is treated as documented per call.
//  - Text getters take (buf, size): when buf is not null and size > 0 they copy
//    what fits and always NUL-terminate; they return the size needed including
//    the NUL, so callers may ask first with (nullptr, 0).
//  - Every function may be called from any thread; the SDK's own mutexes make
//    each call atomic with respect to the others.
//
// Calling order: SetLogOut (optional) -> InitMorvane -> run the four thread
// bodies on four caller-owned threads -> any other call -> set the shared stop
// flag and join the threads -> UninitMorvane. InitMorvane must not be called
// again while initialised; the caller keeps its own initialised flag.
#pragma once

#include <atomic>
#include <string>

#define MORVANE_EXPORT __attribute__((visibility("default")))

// Socket buffer limits of the device protocol, in bytes.
inline constexpr int MAX_NETSOBUFFER_SEND_SIZE = 2097152;
inline constexpr int MAX_NETSOBUFFER_RECV_SIZE = 1048576;

// Protocol type numbers of media server resources (AddMediaServer).
inline constexpr int g_iProtocolType_SMB = 1;
inline constexpr int g_iProtocolType_FTP = 2;
inline constexpr int g_iProtocolType_SFTP = 3;
inline constexpr int g_iProtocolType_WebDAV = 4;
inline constexpr int g_iProtocolType_WebDAVS = 5;

// ---- Lifecycle -------------------------------------------------------------

// Full initialisation: identity and relay tables from the working directory,
// one socket per usable local address on tcpPort/udpPort, the relay name
// resolver. True when a TCP and a UDP socket exist in at least one address
// family. A null selfName/password keeps the current value.
MORVANE_EXPORT bool InitMorvane(int tcpPort, int udpPort, int clientPort, const char* selfName, const char* password,
                                bool deletable);
// Self name taken from the host name.
MORVANE_EXPORT bool InitMorvane(int tcpPort, int udpPort, int clientPort, const char* password, bool deletable);
// Self name from the host name, empty password, not deletable.
MORVANE_EXPORT bool InitMorvane(int tcpPort, int udpPort, int clientPort);
// As the first form, with the relay TCP, relay UDP and relay probe base ports.
MORVANE_EXPORT bool InitMorvane(int tcpPort, int udpPort, int clientPort, const char* selfName, const char* password,
                                bool deletable, int relayTcpPort, int relayUdpPort, int relayProbeBasePort);
// Stops the resolver, destroys sessions, empties the resource registry (the id
// counter survives), frees video buffers and closes every socket. Settings and
// identity survive. The four thread bodies must have returned before.
MORVANE_EXPORT void UninitMorvane();

// ---- Callbacks ---------------------------------------------------------------

// Log output; null switches the SDK's log lines off. The callback runs
// synchronously on whichever SDK thread logs, possibly concurrently.
MORVANE_EXPORT void SetLogOut(void (*logOut)(const std::string& text));
// Called with (1, id) when a headset removes an HTTP resource, on the thread
// serving the headset and with the resource mutex held: it must not call back
// into the resource functions.
MORVANE_EXPORT void SetDeleteResourceCallBack(void (*onDelete)(int kind, int id));

// ---- Settings ----------------------------------------------------------------

MORVANE_EXPORT void SetDeletable(bool deletable);
MORVANE_EXPORT bool IsDeletable();
MORVANE_EXPORT void SetModifiableFromVR(bool modifiable);
MORVANE_EXPORT bool IsModifiableFromVR();
// false always succeeds; true succeeds when the stored password is non-empty
// and passes IsPasswordAllowedForRemoteLink, and otherwise leaves the link
// off (also when it was on). The host calls it once after InitMorvane with
// the owner's stored choice: until then nothing is sent to the relays.
MORVANE_EXPORT bool SetRemoteLinkEnabled(bool enable);
MORVANE_EXPORT bool IsRemoteLinkEnabled();
// 8 to 32 allowed ASCII characters from at least three of four classes.
MORVANE_EXPORT bool IsPasswordAllowedForRemoteLink(const char* password);
MORVANE_EXPORT bool IsRouterSupportingIPv6();
MORVANE_EXPORT int GetSelfName(char* buf, int size);
MORVANE_EXPORT int GetPassword(char* buf, int size);
// Null or empty: ignored.
MORVANE_EXPORT void SetSelfName(const char* selfName);
// Null: ignored; empty clears the password.
MORVANE_EXPORT void SetPassword(const char* password);
// Copies the 16-byte NUL-padded server ID when buf is not null and size >= 16;
// writes nothing otherwise. Always returns 16.
MORVANE_EXPORT int GetServerID(char* buf, int size);

// ---- Devices (connected headsets) ---------------------------------------------

MORVANE_EXPORT void BanDevice(const char* guid, bool ban);
MORVANE_EXPORT bool IsBanned(const char* guid);
MORVANE_EXPORT bool IsDisconnected(const char* guid);
// "<name> IP:<address>" of the device's preferred live session.
MORVANE_EXPORT int GetDeviceName(const char* guid, char* buf, int size);
// NUL-separated GUIDs ended by an empty entry.
MORVANE_EXPORT int GetAllDeviceGuid(char* buf, int size);

// ---- Resource registry -------------------------------------------------------

MORVANE_EXPORT int AddHttpResource(const char* url);
MORVANE_EXPORT void ModHttpResource(int id, const char* url);
MORVANE_EXPORT int AddMediaServer(int protocol, const char* text1, const char* text2, int port, const char* text3,
                                  const char* text4, const char* text5);
MORVANE_EXPORT void ModMediaServer(int id, int protocol, const char* text1, const char* text2, int port,
                                   const char* text3, const char* text4, const char* text5);
MORVANE_EXPORT int AddFileFolderResource(const char* path);
MORVANE_EXPORT void RemoveResource(int id);
MORVANE_EXPORT void RefreshResource(int id);

// ---- Scan status and link figures ---------------------------------------------

// What the scan knows of one file or folder resource.
struct MorvaneScanStatus {
  // 0 waiting for its first listing, 1 being scanned, 2 built from the disk,
  // 3 built but cut short by the scan's time budget, 4 loaded from its cache
  // file.
  int state;
  int folders;               // folders below the shared one (while scanning: found so far)
  int videos;                // video files (while scanning: found so far)
  long long lastScanMicros;  // how long the last build of its listing took; -1 before the first
  long long scans;           // listings built since InitMorvane
};
// False, with *status untouched, when `id` is not a file or folder resource
// or `status` is null.
MORVANE_EXPORT bool GetResourceScanStatus(int id, MorvaneScanStatus* status);

// Figures of the link for the host's dashboards.
struct MorvaneLinkStats {
  int tcpHeadsets;                    // headsets connected over TCP now
  int udpHeadsets;                    // headsets connected over reliable UDP now
  unsigned long long videoBytesSent;  // video bytes handed to headsets since the process started
  unsigned long long scanPasses;      // scan passes since the process started
};
// False, touching nothing, when `stats` is null.
MORVANE_EXPORT bool GetLinkStats(MorvaneLinkStats* stats);

// ---- Thread bodies -------------------------------------------------------------
// Each runs on a caller-owned thread, sets *running while it runs and returns
// once *stop becomes true. They return at once when either pointer is null.

MORVANE_EXPORT void NetUdpSendRecvRun(std::atomic<bool>* stop, std::atomic<bool>* running);
MORVANE_EXPORT void NetTcpSendRecvRun(std::atomic<bool>* stop, std::atomic<bool>* running);
MORVANE_EXPORT void ResFileScanRun(std::atomic<bool>* stop, std::atomic<bool>* running);
MORVANE_EXPORT void VideoFileReadRun(std::atomic<bool>* stop, std::atomic<bool>* running);
