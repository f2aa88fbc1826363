// Client sessions: one headset connected over TCP or over reliable UDP.
//
// LOCK ORDER of the SDK (the one place it is written down):
//   g_socketMutex  before  g_sessionMutex  before  ClientSession::requestMutex
//   before  VideoReadRequest::mutex.
//   Leaf mutexes, which may be taken under any of those but never hold
//   another: the video buffer pool, the video work counter, the orphan
//   request list, the scan status table (taken under the resource mutex). Every other mutex (settings, resources, resource list, file
//   ids, file sizes) is taken alone.
// No SDK mutex is held while a file is read or a socket is written; the TCP
// socket close inside ResetSession is the one socket call made under one.
//
// Ownership: sessions are shared-owned. The two lists hold them under
// g_sessionMutex; a worker or the video reader copies a list under the mutex
// and then works on its own references, so a record retired meanwhile stays
// valid until the last copy goes. A reset record keeps its place in its list
// until a new record is appended there; it is then retired: dropped from the
// list, with its video requests handed to the reader to close.
//
// Who touches what:
//  - identity, address and flags: written under g_sessionMutex (the device
//    functions read them under it); the flags other threads test without the
//    mutex are atomics;
//  - TCP socket I/O, the output queue and the received stream: the TCP worker
//    only (and UninitMorvane after the workers stopped);
//  - video requests: the session's requestMutex.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/reliable_udp.h"
#include "net/sock_addr.h"
#include "thread_annotations.h"
#include "video_request.h"

namespace morvane {

// What a TCP session still has to send: whole messages in order, each either
// shared bytes (resource lists, notices) or a chunk buffer read from disk,
// sent from where it lies. Owned by the TCP worker.
class OutputQueue {
 public:
  void Append(SharedBytes bytes);
  void Append(ChunkPtr chunk);
  // Bytes not yet sent.
  size_t Waiting() const { return waiting_; }
  bool Empty() const { return waiting_ == 0; }
  // Describes up to `maxIov` pieces covering at most `limit` bytes from the
  // front; returns the number of iovecs filled.
  int Gather(iovec* iov, int maxIov, size_t limit) const;
  // Drops `n` sent bytes from the front, recycling finished chunk buffers.
  void Consume(size_t n);
  // Drops every message not yet begun (a partly sent one stays, so the
  // client's stream stays whole).
  void DropUnstarted();
  void Clear();

 private:
  struct Segment {
    SharedBytes shared;
    ChunkPtr chunk;
    const uint8_t* data = nullptr;
    size_t size = 0;
  };
  std::deque<Segment> segments_;
  size_t frontSent_ = 0;  // bytes of the front segment already sent
  size_t waiting_ = 0;
};

struct ClientSession {
  ClientSession();
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // ---- Written under g_sessionMutex ---------------------------------------------
  std::string guid;  // from the hello; empty once reset
  std::string name;
  std::string address;  // peer address text, numeric form
  int32_t ipv6 = 0;
  uint32_t tagged = 0;  // hello carried iInitTag and key (always 1 on UDP)
  int32_t initTag = 0;
  uint32_t sessionKey = 0;
  uint64_t sessionNumber = 0;  // UDP sessions only
  SockAddr peer{};

  // ---- Tested by other threads without the mutex ------------------------------
  std::atomic<uint32_t> udpActive{0};  // 1 while a UDP session is bound
  std::atomic<uint32_t> banned{0};
  std::atomic<int64_t> lastActivityUs{0};  // monotonic; every send and receive
  std::atomic<int32_t> tcpSocket{-1};      // owned by the session; closed on reset
  std::atomic<int32_t> udpSocket{-1};      // the local UDP socket used (owned by the socket list)
  // Moved (atomic add) by the scan thread whenever a resource list with new
  // bytes is published; the sender compares it with what it last sent.
  std::atomic<uint64_t> resourceListGeneration{0};
  // Chunks waiting in this session's requests (the reader's per-session cap).
  std::atomic<size_t> queuedChunks{0};

  // ---- The session's worker thread -------------------------------------------------
  uint64_t resourceListGenerationSent = 0;
  int64_t lastSendUs = 0;  // UDP: last datagram sent
  int64_t lastBannedNoticeUs = 0;
  OutputQueue tcpOutput;
  ReliableUdpState rudp;          // UDP sessions: both streams' segments
  std::vector<uint8_t> received;  // input of the stream parser
  bool parseAfterBind = false;    // bytes arrived with the hello

  // ---- Video requests ------------------------------------------------------------------
  Mutex requestMutex;
  std::vector<VideoRequestPtr> requests MORVANE_GUARDED_BY(requestMutex);
  // Replaced or finished requests, closed by the reader and then dropped.
  std::vector<VideoRequestPtr> retiredRequests MORVANE_GUARDED_BY(requestMutex);

  bool IsConnected() const { return tcpSocket.load() != -1 || udpSocket.load() != -1; }
};
using SessionPtr = std::shared_ptr<ClientSession>;

struct SessionLists {
  std::vector<SessionPtr> tcp;
  std::vector<SessionPtr> udp;
  // GUIDs the owner banned while they were connected: their later sessions
  // start banned, until the owner lifts the ban (process lifetime).
  std::set<std::string> bannedGuids;
};

extern Mutex g_sessionMutex;
extern SessionLists g_sessions MORVANE_GUARDED_BY(g_sessionMutex);

// Ends a session in place: asks the reader to close every video request,
// empties the buffers, closes the TCP socket (or detaches the UDP socket),
// clears the GUID, the addresses and the flags. The record stays in its list.
void ResetSession(ClientSession& session) MORVANE_REQUIRES(g_sessionMutex);

// Drops every reset record of `list`; their video requests go to the reader
// to be closed. Called before a new record is appended to the list.
void RetireResetSessions(std::vector<SessionPtr>& list) MORVANE_REQUIRES(g_sessionMutex);

// Resets every UDP session bound to local socket `fd` (the socket is going).
void ResetUdpSessionsOnSocket(int fd) MORVANE_EXCLUDES(g_sessionMutex);

// Resets and drops every session of both lists (UninitMorvane, after the
// workers stopped).
void DestroyAllSessions() MORVANE_EXCLUDES(g_sessionMutex);

// Room for `reserve` sessions per list (an allocation hint, not a limit).
void ReserveSessionLists(size_t reserve) MORVANE_EXCLUDES(g_sessionMutex);

// Snapshot of one list, taken under the session mutex.
std::vector<SessionPtr> CopyTcpSessions() MORVANE_EXCLUDES(g_sessionMutex);
std::vector<SessionPtr> CopyUdpSessions() MORVANE_EXCLUDES(g_sessionMutex);
std::vector<SessionPtr> CopyAllSessions() MORVANE_EXCLUDES(g_sessionMutex);

// Requests of retired sessions, waiting for the reader to close them.
void HandOverOrphanRequests(std::vector<VideoRequestPtr> requests);
std::vector<VideoRequestPtr> TakeOrphanRequests();

}  // namespace morvane
