// The NAT lab of the remote-access tests: three private network namespaces
// made from inside the test process (which already runs in a private
// namespace of its own, bridge_fixture.h), joined by veth pairs:
//
//   nas     10.1.0.2/24 on nas0, default route via 10.1.0.1 (tamsel runs here)
//   router  10.1.0.1/24 on lan0 towards nas, 203.0.113.1/24 on wan0 towards
//           wan; forwards, masquerades 10.1.0.0/24 out of wan0 (nftables) and
//           forwards nothing from wan0 that is not a reply
//   wan     203.0.113.3/24 (the remote headset's address, the primary one, so
//           sockets bound to no address use it) and 203.0.113.2/24 and
//           203.0.113.4/24 (relay simulators) on wan1; no route to 10.1.0.0/24
//
// 203.0.113.0/24 is a documentation range: nothing outside the lab has it.
// Each namespace is held by a child process (`unshare --net sleep`); the
// destructor ends those children and with them the namespaces and pairs.
//
// Threading: enter() moves only the calling thread; inside() runs work on a
// new thread that entered the namespace, so sockets (and threads) it makes
// stay there.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "udp_headset.h"

namespace tamsel_test {

inline constexpr const char* kLabNasAddress = "10.1.0.2";
inline constexpr const char* kLabRouterWanAddress = "203.0.113.1";
inline constexpr const char* kLabRelayAddress = "203.0.113.2";
inline constexpr const char* kLabHeadsetAddress = "203.0.113.3";
inline constexpr const char* kLabSecondRelayAddress = "203.0.113.4";

class NatLab {
 public:
  NatLab();
  // Empty when all three namespaces and their links are up.
  const std::string& failure() const { return failure_; }

  LabNamespace nas;
  LabNamespace router;
  LabNamespace wan;

 private:
  std::string failure_;
};

// A program run to its end inside a namespace, with standard output and
// standard error together.
struct ProgramRun {
  std::optional<int> exit_status;  // nothing: killed after the bound, or died by a signal
  std::string output;
};
ProgramRun run_program_in(const LabNamespace& where, std::vector<std::string> args, std::chrono::milliseconds bound);

}  // namespace tamsel_test
