// What the workers push to sessions each pass: resource lists, banned
// notices and video chunks.
#include "clock.h"
#include "lifecycle.h"
#include "net/limits.h"
#include "net/session_io.h"
#include "resource_data.h"

namespace morvane {

std::atomic<uint64_t> g_videoBytesStreamed{0};

namespace {

// The banned notice, shared by every banned session's output.
const SharedBytes& BannedNotice() {
  static const SharedBytes notice = std::make_shared<const std::vector<uint8_t>>(BuildBannedNoticeFrame());
  return notice;
}

}  // namespace

// UDP is tested first: a session with udpActive set hands the bytes to its reliable UDP state, and
// only otherwise does an open TCP socket get the shared pointer. A session with neither drops the
// message without notice.
void EnqueueMessage(ClientSession& session, SharedBytes bytes) {
  if (bytes == nullptr) return;
  if (session.udpActive.load() != 0) {
    UdpEnqueue(session.rudp, *bytes);
  } else if (session.tcpSocket.load() != -1) {
    session.tcpOutput.Append(std::move(bytes));
  }
}

// On TCP the output queue takes the chunk buffer and recycles it once sent, hence the early
// return. On UDP, or with no transport, the buffer is recycled at the end, so it is never lost.
void EnqueueMessage(ClientSession& session, ChunkPtr chunk) {
  if (chunk == nullptr) return;
  if (session.udpActive.load() != 0) {
    // Segments carry their own copies: the chunk goes back at once.
    UdpEnqueue(session.rudp, std::span<const uint8_t>(chunk->bytes.get(), chunk->MessageLength()));
  } else if (session.tcpSocket.load() != -1) {
    session.tcpOutput.Append(std::move(chunk));
    return;
  }
  RecycleChunkBuffer(std::move(chunk));
}

void PushResourceLists(const std::vector<SessionPtr>& sessions) {
  ResourceListFrames frames;
  {
    MutexLock lock(g_resourceListMutex);
    // Only the frame pointers are copied under the list mutex, so the per-session loop runs
    // without it. A list published meanwhile is caught on a later pass, because its generation
    // then differs from what was sent.
    frames = g_resourceListFrames;
  }
  for (const SessionPtr& s : sessions) {
    if (!s->IsConnected() || s->banned.load() != 0) continue;
    // A UDP session over the send-list cap is skipped without marking the generation sent, so it
    // gets the list once its backlog drains.
    if (s->udpActive.load() != 0 && s->rudp.sendList.size() > kMaxUdpSendListForPush) continue;
    const uint64_t generation = s->resourceListGeneration.load();
    // A new session starts with generation 1 and sent 0 (BindTcpHello adds 1), so its first pass
    // queues the list; each later publish adds 1 again.
    if (generation == s->resourceListGenerationSent) continue;
    const SharedBytes& frame = s->tagged != 0 ? frames.compressed : frames.plain;
    if (frame == nullptr || frame->empty()) continue;
    EnqueueMessage(*s, frame);
    // The value read before queueing is recorded; if the scan thread moves the generation
    // meanwhile, the next pass sends the newer list.
    s->resourceListGenerationSent = generation;
  }
}

void ServeSessions(const std::vector<SessionPtr>& sessions, const std::atomic<bool>& stop) {
  // One timestamp serves the whole pass, so a long pass may delay a banned notice by up to its own
  // length.
  const int64_t now = NowMicros();
  for (const SessionPtr& s : sessions) {
    if (stop.load(std::memory_order_acquire)) break;
    if (!s->IsConnected()) continue;
    const bool udp = s->udpActive.load() != 0;
    if (udp && s->rudp.sendList.size() > kMaxUdpSendListForPush) continue;
    if (s->banned.load() != 0) {
      // A banned headset gets the notice and nothing else: what was queued
      // and not begun is dropped.
      s->tcpOutput.DropUnstarted();
      // BindTcpHello sets lastBannedNoticeUs to the bind time, so a session that starts banned
      // gets its first notice one interval after binding, not at once.
      if (now - s->lastBannedNoticeUs > kBannedNoticeIntervalUs) {
        EnqueueMessage(*s, BannedNotice());
        s->lastBannedNoticeUs = now;
      }
      continue;
    }
    // UDP is judged by unsent segments and TCP by waiting bytes. Below the threshold, Refill
    // queues at most one chunk per request.
    if (udp ? s->rudp.notSent < kUdpRefillBelowSegments : s->tcpOutput.Waiting() < kTcpRefillBelowBytes) {
      Refill(stop, *s);
    }
  }
}

bool Refill(const std::atomic<bool>& stop, ClientSession& session) {
  if (session.banned.load() != 0) return false;
  std::vector<VideoRequestPtr> requests;
  {
    MutexLock lock(session.requestMutex);
    // Working on a copy frees requestMutex before each request's own mutex is taken and before
    // anything is queued.
    requests = session.requests;
  }
  bool queued = false;
  bool unblocked = false;
  for (const VideoRequestPtr& request : requests) {
    if (stop.load(std::memory_order_acquire)) break;
    VideoReadRequest& r = *request;
    ChunkPtr ready;
    bool failed = false;
    {
      MutexLock lock(r.mutex);
      // A pending open failure comes first: it is cleared and reported, and that request's chunks
      // wait for a later pass.
      if (r.openFailed) {
        r.openFailed = false;
        failed = true;
      } else if (!r.seekPending) {
        while (!r.outgoing.empty()) {
          ChunkPtr chunk = std::move(r.outgoing.front());
          r.outgoing.pop_front();
          // Set when the queue was at a cap before this pop: with a per-request cap of 8 and 8
          // queued, the pop leaves 7 and the reader is woken to fill again.
          unblocked = unblocked || r.outgoing.size() + 1 >= kMaxQueuedChunksPerRequest ||
                      session.queuedChunks.load() >= kMaxQueuedChunksPerSession;
          session.queuedChunks.fetch_sub(1);
          // Several stale chunks can be recycled in one pass, but at most one chunk per request is
          // sent.
          if (chunk->seekEpoch != r.seekEpoch || chunk->offset < r.windowStart) {
            RecycleChunkBuffer(std::move(chunk));
            continue;
          }
          if (chunk->offset >= r.windowEnd) {
            // Beyond the window: it waits for the headset to move the end.
            session.queuedChunks.fetch_add(1);
            // Put back at the front with its count restored, keeping order; the request stays
            // stuck until a seek with mode below 1 moves windowEnd.
            r.outgoing.push_front(std::move(chunk));
            break;
          }
          // The window start moves to the end of the sent chunk, e.g. offset 1,000,000 with 65,536
          // bytes gives 1,065,536; a later chunk before that counts as stale.
          r.windowStart = chunk->offset + chunk->dataLength;
          ready = std::move(chunk);
          break;
        }
      }
    }
    if (failed) {
      EnqueueMessage(session, std::make_shared<const std::vector<uint8_t>>(BuildOpenFailedMessage(r.handle)));
      queued = true;
    } else if (ready != nullptr) {
      g_videoBytesStreamed.fetch_add(static_cast<uint64_t>(ready->dataLength), std::memory_order_relaxed);
      EnqueueMessage(session, std::move(ready));
      queued = true;
    }
  }
  // The reader stops filling a full queue; tell it there is room again.
  if (unblocked) WakeVideoReader();
  return queued;
}

}  // namespace morvane
