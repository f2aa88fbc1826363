/*
 * Keeps one nonblocking eventfd per worker for the whole process: signalling adds one to its
 * counter, and draining reads the counter back to zero in one read.
 */
#include "net/worker_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace morvane {

int WorkerWakeFd(Worker worker) {
  // Function-local statics are created once even under concurrent first calls; if eventfd fails,
  // the value stays -1 for good.
  static const int tcp = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  static const int udp = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return worker == Worker::kTcp ? tcp : udp;
}

void SignalWorker(Worker worker) {
  const int fd = WorkerWakeFd(worker);
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter (EAGAIN) already means "wake up".
  (void)!::write(fd, &one, sizeof one);
}

void DrainWorkerWake(Worker worker) {
  const int fd = WorkerWakeFd(worker);
  if (fd < 0) return;
  uint64_t value = 0;
  (void)!::read(fd, &value, sizeof value);
}

}  // namespace morvane
