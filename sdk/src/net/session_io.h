// What the workers do with sessions on every pass: parse what a headset
// sent and handle its requests, push the resource list, send notices and
// video chunks. Every function here runs on the worker thread that carries
// the session (TCP or UDP) and touches the session's worker-owned buffers
// without a lock; locks taken inside follow the order in session.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "net/messages.h"
#include "net/session.h"
#include "thread_annotations.h"

namespace morvane {

// Parses whole client stream frames off the front of `session.received` and
// handles their requests. False when the stream is broken (wrong stream code
// or a frame longer than kMaxStreamFrameLength): the caller ends the session.
// A banned session's requests are parsed and ignored.
bool ParseClientStream(ClientSession& session);

// Queues a whole server message on the session's output.
void EnqueueMessage(ClientSession& session, SharedBytes bytes);
void EnqueueMessage(ClientSession& session, ChunkPtr chunk);

// Queues the current resource list on every connected session that has not
// had it yet (the compressed frame for tagged clients, the plain one for
// the others). Banned sessions get nothing.
void PushResourceLists(const std::vector<SessionPtr>& sessions);

// Per pass, for every connected session: the banned notice every 2 s, and a
// refill of video chunks when little output is waiting.
void ServeSessions(const std::vector<SessionPtr>& sessions, const std::atomic<bool>& stop);

// Moves at most one ready chunk per video request onto the session's output
// (and the failure message of a request that could not be opened). Chunks
// read before the latest seek, or lying before the window start, are stale
// and recycled. True when something was queued.
bool Refill(const std::atomic<bool>& stop, ClientSession& session);

// Video bytes handed to headsets (chunks moved onto a session's output)
// since the process started; relaxed, a figure for the owner.
extern std::atomic<uint64_t> g_videoBytesStreamed;

// Whether `path` lies inside a shared file or folder resource now.
bool IsInsideSharedResource(const std::string& path);

}  // namespace morvane
