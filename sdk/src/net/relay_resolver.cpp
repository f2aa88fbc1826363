// DESIGN: relay name resolver thread.
//
// The only thread the SDK starts itself, and the only detached thread of the
// process: name resolution can block for a long time, and no one needs its
// end except UninitMorvane, which waits at most one second for it.
//
// Every start gets its own run record (shared by the thread and the
// starter): the names to resolve and the two file paths are copied into it,
// and its keep-running and running flags belong to that run alone. A run
// that UninitMorvane gave up waiting for may still be blocked in a lookup
// when the next InitMorvane starts another; when it wakes it sees its own
// keep-running flag down and ends without touching the lists, the files
// (of the earlier data folder) or the new run's flags.
// Writes: the resolved relay text lists under g_relayTextMutex (taken alone),
// the two resolved-relay counters, and domain4.ipdata/domain6.ipdata under
// the file mutex below (taken alone), each after checking its flag.
#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "clock.h"
#include "data_folder.h"
#include "net/address_source.h"
#include "net/relay_lists.h"

namespace morvane {
namespace {

struct ResolverRun {
  std::atomic<bool> keepRunning{true};
  std::atomic<bool> running{true};
  std::vector<std::string> names;
  std::string domain4;
  std::string domain6;
};

Mutex g_runMutex;
std::shared_ptr<ResolverRun> g_currentRun MORVANE_GUARDED_BY(g_runMutex);
// One writer of the resolved tables at a time (their temporary files too).
Mutex g_tableFileMutex;

std::shared_ptr<ResolverRun> CurrentRun() {
  MutexLock lock(g_runMutex);
  return g_currentRun;
}

void Resolve(const std::shared_ptr<ResolverRun>& run) {
  AddressSource& source = GetAddressSource();
  for (const std::string& name : run->names) {
    if (!run->keepRunning.load()) break;
    std::vector<SockAddr> results;
    if (!source.Resolve(name, AF_UNSPEC, results)) continue;
    std::vector<RelayText> snapshot4, snapshot6;
    {
      MutexLock lock(g_relayTextMutex);
      if (!run->keepRunning.load()) break;  // the lists belong to a later start now
      for (const SockAddr& a : results) {
        if (a.sa.sa_family != AF_INET && a.sa.sa_family != AF_INET6) continue;
        const RelayText text = MakeRelayText(AddressText(a));
        auto& list = a.sa.sa_family == AF_INET ? g_relayTexts.resolved4 : g_relayTexts.resolved6;
        if (std::find(list.begin(), list.end(), text) != list.end()) continue;
        list.push_back(text);
        g_resolvedRelayCounterTcp.fetch_add(1);
        g_resolvedRelayCounterUdp.fetch_add(1);
      }
      snapshot4 = g_relayTexts.resolved4;
      snapshot6 = g_relayTexts.resolved6;
    }
    MutexLock lock(g_tableFileMutex);
    if (!run->keepRunning.load()) break;
    SaveRelayTableFile(run->domain4, snapshot4);
    SaveRelayTableFile(run->domain6, snapshot6);
  }
}

}  // namespace

bool StartRelayNameResolver() {
  auto run = std::make_shared<ResolverRun>();
  run->names = RelayHostNames();
  run->domain4 = g_dataPaths.domain4;
  run->domain6 = g_dataPaths.domain6;
  {
    MutexLock lock(g_runMutex);
    g_currentRun = run;
  }
  try {
    std::thread([run] {
      try {
        Resolve(run);
      } catch (...) {
        // No memory for a lookup result: the names are tried at the next start.
      }
      run->running.store(false);
    }).detach();
    return true;
  } catch (...) {
    run->keepRunning.store(false);
    run->running.store(false);
    return false;
  }
}

void StopRelayNameResolver() {
  const std::shared_ptr<ResolverRun> run = CurrentRun();
  if (run == nullptr) return;
  run->keepRunning.store(false);
  Clock& clock = GetClock();
  for (int i = 0; i < 1000 && run->running.load(); ++i) clock.SleepMicros(1000);
}

bool IsRelayNameResolverRunning() {
  const std::shared_ptr<ResolverRun> run = CurrentRun();
  return run != nullptr && run->running.load();
}

}  // namespace morvane
