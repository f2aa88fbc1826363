// Wakes the TCP worker out of its poll when another thread hands it work
// (the video reader queuing a chunk). One eventfd for the life of the
// process, created on first use and never closed, so a signal racing the
// worker's exit never writes to a reused descriptor.
#pragma once

namespace morvane {

// The descriptor the TCP worker watches (readable after a signal); -1 when
// the eventfd could not be created (the worker then relies on its time-out).
int TcpWorkerWakeFd();
// Safe from any thread.
void SignalTcpWorker();
// Clears the pending signals; the TCP worker calls it when the fd is readable.
void DrainTcpWorkerWake();

}  // namespace morvane
