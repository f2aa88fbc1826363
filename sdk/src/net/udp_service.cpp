// DESIGN: UDP worker body (NetUdpSendRecvRun).
//
// Runs on the caller's UDP thread between InitMorvane and UninitMorvane.
// Owns: the UDP side of the relay link state (UDP relay entries and health
// records) and its last-seen network generation. Reads: the network
// generation, the stop flag, the UDP service port. Locks: the socket mutex
// around the address-change check and the UDP socket rebuild; the rebuild may
// take the session mutex inside it (socket mutex before session mutex).
//
// In this increment a pass is the address-change check and, when the network
// generation moved, the rebuild of the two UDP lists; datagram I/O (announce,
// sessions, relays) is not built yet. Between passes the thread waits one
// bounded idle pass, so it costs almost nothing while idle and notices a stop
// request within that bound.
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

void UdpMainLoop(const std::atomic<bool>& stop) {
  uint64_t seenGeneration = g_networkGeneration.load();
  while (!stop.load(std::memory_order_acquire)) {
    {
      MutexLock lock(g_socketMutex);
      const uint64_t generation = CheckSelfIPChange();
      if (generation != seenGeneration) {
        seenGeneration = generation;
        const std::string hostName = GetAddressSource().HostName();
        const int port = g_netParams.udpPort.load();
        RebuildBoundSockets(hostName, SocketKind::kUdp, AF_INET, port, g_sockets.udp4);
        RebuildBoundSockets(hostName, SocketKind::kUdp, AF_INET6, port, g_sockets.udp6);
        ResetRelayLinkState();
        ResetUdpSocketRelayTimes();
        g_relayKeepAliveWindowEndUs.store(NowMicros() + kRelayKeepAliveWindowUs);
      }
    }
    IdlePass(stop);
  }
}

}  // namespace
}  // namespace morvane

void NetUdpSendRecvRun(std::atomic<bool>* stop, std::atomic<bool>* running) {
  if (stop == nullptr || running == nullptr) return;
  morvane::RunningFlag flag(*running);
  if (!morvane::WaitForInitialisation(*stop)) return;
  morvane::UdpMainLoop(*stop);
}
