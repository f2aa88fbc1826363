#include "net/worker_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace morvane {

int TcpWorkerWakeFd() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void SignalTcpWorker() {
  const int fd = TcpWorkerWakeFd();
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter (EAGAIN) already means "wake up".
  (void)!::write(fd, &one, sizeof one);
}

void DrainTcpWorkerWake() {
  const int fd = TcpWorkerWakeFd();
  if (fd < 0) return;
  uint64_t value = 0;
  (void)!::read(fd, &value, sizeof value);
}

}  // namespace morvane
