// DESIGN: resource scan thread body (ResFileScanRun).
//
// Runs on the caller's scan thread between InitMorvane and UninitMorvane.
// Owns: nothing yet. Reads: the stop flag. Takes no locks yet. The folder
// scan that turns the registry into resource data (polling the resource
// version, at most one pass per 4 s) is not built yet: the body idles in
// bounded waits until it is asked to stop, at no measurable cost.
#include "morvane/morvane.h"
#include "worker_wait.h"

void ResFileScanRun(std::atomic<bool>* stop, std::atomic<bool>* running) {
  if (stop == nullptr || running == nullptr) return;
  morvane::RunningFlag flag(*running);
  while (!stop->load(std::memory_order_acquire)) morvane::IdlePass(*stop);
}
