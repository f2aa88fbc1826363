// DESIGN: TCP worker body (NetTcpSendRecvRun).
//
// Runs on the caller's TCP thread between InitMorvane and UninitMorvane.
// Owns: the TCP side of the relay link state (relay TCP targets and their
// reconnect flags) and its last-seen network generation. Reads: the network
// generation, the stop flag, the TCP service port. Locks: the socket mutex
// around the address-change check and the TCP listener rebuild (socket mutex
// before session mutex if the rebuild ever needs both).
//
// In this increment a pass is the address-change check and, when the network
// generation moved, the rebuild of the two TCP listener lists with both relay
// reconnect flags raised; accepting headsets and relay connections are not
// built yet. Between passes the thread waits one bounded idle pass. At stop
// it waits up to 1 s for the relay name resolver to finish.
#include "clock.h"
#include "morvane/morvane.h"
#include "net/address_source.h"
#include "net/bound_sockets.h"
#include "net/relay_lists.h"
#include "net/self_ip.h"
#include "settings.h"
#include "worker_wait.h"

namespace morvane {
namespace {

constexpr int kResolverWaitSteps = 1000;
constexpr int64_t kResolverWaitStepUs = 1000;

void TcpMainLoop(const std::atomic<bool>& stop) {
  uint64_t seenGeneration = g_networkGeneration.load();
  while (!stop.load(std::memory_order_acquire)) {
    {
      MutexLock lock(g_socketMutex);
      const uint64_t generation = CheckSelfIPChange();
      if (generation != seenGeneration) {
        seenGeneration = generation;
        const std::string hostName = GetAddressSource().HostName();
        const int port = g_netParams.tcpPort.load();
        RebuildBoundSockets(hostName, SocketKind::kTcp, AF_INET, port, g_sockets.tcp4);
        RebuildBoundSockets(hostName, SocketKind::kTcp, AF_INET6, port, g_sockets.tcp6);
        g_relayLink.reconnect4 = true;
        g_relayLink.reconnect6 = true;
      }
    }
    IdlePass(stop);
  }
  Clock& clock = GetClock();
  for (int i = 0; i < kResolverWaitSteps && IsRelayNameResolverRunning(); ++i) clock.SleepMicros(kResolverWaitStepUs);
}

}  // namespace
}  // namespace morvane

void NetTcpSendRecvRun(std::atomic<bool>* stop, std::atomic<bool>* running) {
  if (stop == nullptr || running == nullptr) return;
  morvane::RunningFlag flag(*running);
  if (!morvane::WaitForInitialisation(*stop)) return;
  morvane::TcpMainLoop(*stop);
}
