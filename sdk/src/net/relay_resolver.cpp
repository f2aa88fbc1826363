// DESIGN: relay name resolver thread.
//
// The only thread the SDK starts itself, and the only detached thread of the
// process: name resolution can block for a long time, and no one needs its
// end except UninitMorvane, which waits at most one second for it.
// Owns: nothing beyond its locals. Reads: the relay host names, the data
// folder paths (fixed before it starts) and the keep-running flag. Writes:
// the resolved relay text lists under g_relayTextMutex (taken alone), the two
// resolved-relay counters, and domain4.ipdata/domain6.ipdata. It clears
// g_resolverRunning as its last action; a stop request (keep-running false)
// ends it after the name being resolved.
#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include "data_folder.h"
#include "clock.h"
#include "net/address_source.h"
#include "net/relay_lists.h"

namespace morvane {
namespace {

std::atomic<bool> g_resolverKeepRunning{false};
std::atomic<bool> g_resolverRunning{false};

}  // namespace

void RelayNameResolver() {
  AddressSource& source = GetAddressSource();
  for (const std::string& name : RelayHostNames()) {
    if (!g_resolverKeepRunning.load()) break;
    std::vector<SockAddr> results;
    if (!source.Resolve(name, AF_UNSPEC, results)) continue;
    std::vector<RelayText> snapshot4, snapshot6;
    {
      MutexLock lock(g_relayTextMutex);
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
    SaveRelayTableFile(g_dataPaths.domain4, snapshot4);
    SaveRelayTableFile(g_dataPaths.domain6, snapshot6);
  }
  g_resolverRunning.store(false);
}

bool StartRelayNameResolver() {
  g_resolverKeepRunning.store(true);
  g_resolverRunning.store(true);
  try {
    std::thread(RelayNameResolver).detach();
    return true;
  } catch (...) {
    g_resolverKeepRunning.store(false);
    g_resolverRunning.store(false);
    return false;
  }
}

void StopRelayNameResolver() {
  g_resolverKeepRunning.store(false);
  Clock& clock = GetClock();
  for (int i = 0; i < 1000 && g_resolverRunning.load(); ++i) clock.SleepMicros(1000);
}

bool IsRelayNameResolverRunning() { return g_resolverRunning.load(); }

}  // namespace morvane
