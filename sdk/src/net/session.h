// Client sessions: one headset connected over TCP or over reliable UDP.
//
// The record carries what the device registry reads now and what the TCP
// and UDP services will fill later. Sessions live in two lists (TCP, UDP)
// guarded by g_sessionMutex. Lock order: the socket mutex before the session
// mutex when both are needed; no other SDK mutex is taken with it.
//
// Records are never freed while the SDK runs: a reset record keeps its place
// until a new record is appended to its list, then moves to the retired list;
// UninitMorvane frees them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/sock_addr.h"
#include "thread_annotations.h"

namespace morvane {

struct ClientSession {
  // Identity from the hello; guid is empty once the session is reset.
  std::string guid;
  std::string name;
  std::string address;  // peer address text, numeric form

  uint32_t udpActive = 0;  // 1 while a UDP session is bound
  int32_t ipv6 = 0;
  uint32_t tagged = 0;  // hello carried iInitTag and key (always 1 on UDP)
  int32_t initTag = 0;
  uint32_t sessionKey = 0;
  uint64_t sessionNumber = 0;  // UDP sessions only
  SockAddr peer{};

  int64_t lastSendUs = 0;      // monotonic; UDP: last datagram sent
  int64_t lastActivityUs = 0;  // monotonic; every send and receive

  // Read by the network threads without the session mutex.
  std::atomic<uint32_t> banned{0};
  int64_t lastBannedNoticeUs = 0;

  // Moved by the scan thread (atomic add, under the session mutex) whenever a
  // resource list of a new length is published; compared by the sender with
  // the generation it last sent.
  std::atomic<uint64_t> resourceListGeneration{0};
  uint64_t resourceListGenerationSent = 0;

  int32_t tcpSocket = -1;  // owned by the session; closed on reset
  int32_t udpSocket = -1;  // the local UDP socket used (owned by the socket list)

  std::vector<uint8_t> tcpOutput;
  std::vector<uint8_t> received;  // input of the stream parser

  bool IsConnected() const { return tcpSocket != -1 || udpSocket != -1; }
};

struct SessionLists {
  std::vector<std::unique_ptr<ClientSession>> tcp;
  std::vector<std::unique_ptr<ClientSession>> udp;
  struct Retired {
    std::unique_ptr<ClientSession> session;
    int64_t retiredAtUs;
  };
  std::vector<Retired> retired;
};

extern Mutex g_sessionMutex;
extern SessionLists g_sessions MORVANE_GUARDED_BY(g_sessionMutex);

// Ends a session in place: closes its TCP socket, detaches it from its UDP
// socket, clears the GUID and the UDP-active flag.
void ResetSession(ClientSession& session) MORVANE_REQUIRES(g_sessionMutex);

// Resets every UDP session bound to local socket `fd` (the socket is going).
void ResetUdpSessionsOnSocket(int fd) MORVANE_EXCLUDES(g_sessionMutex);

// Destroys every session of both lists and the retired list, closing TCP
// sockets, and reserves room for `reserve` sessions per list.
void DestroyAllSessions() MORVANE_EXCLUDES(g_sessionMutex);
void ReserveSessionLists(size_t reserve) MORVANE_EXCLUDES(g_sessionMutex);

}  // namespace morvane
