// Wakes a network worker out of its poll when another thread hands it work
// (the video reader queuing a chunk). One eventfd per worker for the life of
// the process, created on first use and never closed, so a signal racing
// the worker's exit never writes to a reused descriptor.
#pragma once

namespace morvane {

enum class Worker { kTcp, kUdp };

// The descriptor the worker watches (readable after a signal); -1 when the
// eventfd could not be created (the worker then relies on its time-out).
int WorkerWakeFd(Worker worker);
// Safe from any thread.
void SignalWorker(Worker worker);
// Clears the pending signals; the worker calls it when the fd is readable.
void DrainWorkerWake(Worker worker);

}  // namespace morvane
