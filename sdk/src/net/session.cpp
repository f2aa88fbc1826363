/*
 * Holds the global TCP and UDP session lists under g_sessionMutex, the per-session output queue of
 * byte segments, and the session reset path. OutputQueue keeps the buffers it was given alive
 * while a writer gathers them into iovecs and consumes what the socket took. A reset posts close
 * commands to the session's video requests. RetireResetSessions then removes disconnected sessions
 * and hands their requests to an orphan list that the video reader takes.
 */
#include "net/session.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace morvane {

Mutex g_sessionMutex;
SessionLists g_sessions;

namespace {

// Requests of retired sessions; guarded by g_orphanMutex, taken alone.
Mutex g_orphanMutex;
std::vector<VideoRequestPtr> g_orphanRequests MORVANE_GUARDED_BY(g_orphanMutex);

}  // namespace

// ---- OutputQueue -------------------------------------------------------------------------

void OutputQueue::Append(SharedBytes bytes) {
  // Empty or null buffers are ignored. The segment points into the buffer it holds, so the bytes
  // stay valid until consumed.
  if (bytes == nullptr || bytes->empty()) return;
  Segment s;
  s.data = bytes->data();
  s.size = bytes->size();
  s.shared = std::move(bytes);
  waiting_ += s.size;
  segments_.push_back(std::move(s));
}

void OutputQueue::Append(ChunkPtr chunk) {
  if (chunk == nullptr) return;
  Segment s;
  s.data = chunk->bytes.get();
  s.size = chunk->MessageLength();
  s.chunk = std::move(chunk);
  waiting_ += s.size;
  segments_.push_back(std::move(s));
}

// Fills at most maxIov entries and limit bytes from the front, skipping the part of the first
// segment already sent. Nothing is consumed here; Consume does that after the write.
int OutputQueue::Gather(iovec* iov, int maxIov, size_t limit) const {
  int n = 0;
  size_t skip = frontSent_;
  for (const Segment& s : segments_) {
    if (n == maxIov || limit == 0) break;
    const size_t take = std::min(s.size - skip, limit);
    iov[n].iov_base = const_cast<uint8_t*>(s.data + skip);
    iov[n].iov_len = take;
    ++n;
    limit -= take;
    skip = 0;
  }
  return n;
}

// Example: with a 100-byte front, nothing sent yet and a 200-byte next segment, consuming 150 pops
// the front and marks 50 bytes of the next as sent.
void OutputQueue::Consume(size_t n) {
  waiting_ -= std::min(n, waiting_);
  while (n > 0 && !segments_.empty()) {
    Segment& front = segments_.front();
    const size_t left = front.size - frontSent_;
    if (n < left) {
      frontSent_ += n;
      return;
    }
    n -= left;
    RecycleChunkBuffer(std::move(front.chunk));
    segments_.pop_front();
    frontSent_ = 0;
  }
}

void OutputQueue::DropUnstarted() {
  // A front segment already partly written is kept, so the stream is not cut inside it; everything
  // after it is dropped.
  const size_t keep = frontSent_ > 0 ? 1 : 0;
  while (segments_.size() > keep) {
    waiting_ -= segments_.back().size;
    RecycleChunkBuffer(std::move(segments_.back().chunk));
    segments_.pop_back();
  }
}

void OutputQueue::Clear() {
  for (Segment& s : segments_) RecycleChunkBuffer(std::move(s.chunk));
  segments_.clear();
  frontSent_ = 0;
  waiting_ = 0;
}

// ---- Sessions ------------------------------------------------------------------------------

ClientSession::ClientSession() = default;

ClientSession::~ClientSession() {
  // The exchange makes only one of the destructor and ResetSession close the descriptor.
  const int fd = tcpSocket.exchange(-1);
  if (fd != -1) ::close(fd);
}

void ResetSession(ClientSession& session) {
  // Requests are copied under requestMutex and then each is locked on its own, so the two locks
  // are never held together.
  std::vector<VideoRequestPtr> requests;
  {
    MutexLock lock(session.requestMutex);
    requests = session.requests;
  }
  for (const VideoRequestPtr& r : requests) {
    MutexLock lock(r->mutex);
    r->commands.push_back(kVideoCommandClose);
    r->seekPending = false;
  }
  if (!requests.empty()) WakeVideoReader();

  session.tcpOutput.Clear();
  ResetReliableState(session.rudp);
  session.received.clear();
  session.received.shrink_to_fit();
  session.parseAfterBind = false;
  session.address.clear();
  session.peer = SockAddr{};
  session.udpActive.store(0);
  session.tagged = 0;
  const int fd = session.tcpSocket.exchange(-1);
  // Only a TCP socket is closed here; without one, the UDP socket number is just cleared.
  if (fd != -1) {
    ::close(fd);
  } else {
    session.udpSocket.store(-1);
  }
  session.guid.clear();
}

void RetireResetSessions(std::vector<SessionPtr>& list) {
  std::vector<VideoRequestPtr> orphans;
  // A session counts as reset once it is no longer connected. Its live and retired requests move
  // to the orphan list under its requestMutex before it leaves the list.
  auto reset = [](const SessionPtr& s) { return !s->IsConnected(); };
  for (const SessionPtr& s : list) {
    if (!reset(s)) continue;
    MutexLock lock(s->requestMutex);
    for (auto* from : {&s->requests, &s->retiredRequests}) {
      orphans.insert(orphans.end(), from->begin(), from->end());
      from->clear();
    }
  }
  list.erase(std::remove_if(list.begin(), list.end(), reset), list.end());
  if (!orphans.empty()) HandOverOrphanRequests(std::move(orphans));
}

void ResetUdpSessionsOnSocket(int fd) {
  // Resets every UDP session bound to descriptor fd, under the session mutex.
  MutexLock lock(g_sessionMutex);
  for (auto& session : g_sessions.udp) {
    if (session->udpSocket.load() == fd) ResetSession(*session);
  }
}

void DestroyAllSessions() {
  MutexLock lock(g_sessionMutex);
  for (auto* list : {&g_sessions.tcp, &g_sessions.udp}) {
    for (auto& session : *list) ResetSession(*session);
    RetireResetSessions(*list);
    list->clear();
  }
  // The reader has stopped: the requests close their files as they go.
  TakeOrphanRequests();
}

void ReserveSessionLists(size_t reserve) {
  MutexLock lock(g_sessionMutex);
  g_sessions.tcp.reserve(reserve);
  g_sessions.udp.reserve(reserve);
}

// The copies let callers walk the sessions without holding g_sessionMutex.
std::vector<SessionPtr> CopyTcpSessions() {
  MutexLock lock(g_sessionMutex);
  return g_sessions.tcp;
}

std::vector<SessionPtr> CopyUdpSessions() {
  MutexLock lock(g_sessionMutex);
  return g_sessions.udp;
}

std::vector<SessionPtr> CopyAllSessions() {
  MutexLock lock(g_sessionMutex);
  std::vector<SessionPtr> all = g_sessions.tcp;
  all.insert(all.end(), g_sessions.udp.begin(), g_sessions.udp.end());
  return all;
}

void HandOverOrphanRequests(std::vector<VideoRequestPtr> requests) {
  {
    MutexLock lock(g_orphanMutex);
    g_orphanRequests.insert(g_orphanRequests.end(), std::make_move_iterator(requests.begin()),
                            std::make_move_iterator(requests.end()));
  }
  // The reader is woken after the orphan lock is released.
  WakeVideoReader();
}

std::vector<VideoRequestPtr> TakeOrphanRequests() {
  MutexLock lock(g_orphanMutex);
  // Leaves the orphan list empty for the next hand-over.
  return std::exchange(g_orphanRequests, {});
}

}  // namespace morvane
