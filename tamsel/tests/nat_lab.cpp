#include "nat_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "udp_headset.h"


namespace tamsel_test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

NatLab::NatLab() {
  // If any namespace could not be made, its own message is kept and no link or NAT setup is tried.
  for (const LabNamespace* ns : {&nas, &router, &wan}) {
    if (!ns->failure().empty()) {
      failure_ = ns->failure();
      return;
    }
  }
  // The holder processes' pids name the nas and wan namespaces for the "netns" argument that moves
  // the peer end of each veth pair there.
  const std::string nas_pid = std::to_string(nas.holder());
  const std::string wan_pid = std::to_string(wan.holder());
  // Both ends of each pair are made from the router, straight into their namespaces.
  const bool links =
      router.run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "nas0", "netns", nas_pid}) &&
      router.run({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1", "netns", wan_pid}) &&
      router.run({"ip", "addr", "add", "10.1.0.1/24", "dev", "lan0"}) &&
      router.run({"ip", "addr", "add", "203.0.113.1/24", "dev", "wan0"}) &&
      router.run({"ip", "link", "set", "lan0", "up"}) && router.run({"ip", "link", "set", "wan0", "up"}) &&
      nas.run({"ip", "addr", "add", "10.1.0.2/24", "dev", "nas0"}) && nas.run({"ip", "link", "set", "nas0", "up"}) &&
      nas.run({"ip", "route", "add", "default", "via", "10.1.0.1"}) &&
      // The headset's address first: it is the one a socket bound to no address uses.
      wan.run({"ip", "addr", "add", "203.0.113.3/24", "dev", "wan1"}) &&
      wan.run({"ip", "addr", "add", "203.0.113.2/24", "dev", "wan1"}) &&
      wan.run({"ip", "addr", "add", "203.0.113.4/24", "dev", "wan1"}) && wan.run({"ip", "link", "set", "wan1", "up"});
  // The commands are chained with &&, so the first failing one stops the rest, and the message
  // does not say which one it was.
  if (!links) {
    failure_ = "cannot set up the veth pairs of the NAT lab";
    return;
  }
  const bool nat = router.run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) &&
                   router.run({"nft", "add", "table", "ip", "lab_nat"}) &&
                   router.run({"nft", "add", "chain", "ip", "lab_nat", "post",
                               "{ type nat hook postrouting priority 100 ; policy accept ; }"}) &&
                   router.run({"nft", "add", "rule", "ip", "lab_nat", "post", "oifname", "wan0", "ip", "saddr",
                               "10.1.0.0/24", "masquerade"}) &&
                   router.run({"nft", "add", "chain", "ip", "lab_nat", "forward",
                               "{ type filter hook forward priority 0 ; policy accept ; }"}) &&
                   router.run({"nft", "add", "rule", "ip", "lab_nat", "forward", "iifname", "wan0", "ct", "state",
                               "!=", "{ established, related }", "drop"});
  if (!nat) failure_ = "cannot set up forwarding and the nftables NAT in the router";
}

// On a pipe or spawn failure the result comes back as default-constructed, with no output.
ProgramRun run_program_in(const LabNamespace& where, std::vector<std::string> args, std::chrono::milliseconds bound) {
  ProgramRun result;
  int out[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; the dup2 copies onto 1 and 2 do
  // not carry the flag, so the child still writes through them.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  args.insert(args.begin(), {"nsenter", "--net=" + where.path(), "--"});
  const pid_t pid = spawn(std::move(args), &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read would never see end of file and every run would
  // last until the bound.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return result;
  }
  const auto deadline = Clock::now() + bound;
  char buffer[4096];
  for (;;) {
    // The time left is worked out again on each pass, so the bound covers the whole run rather
    // than each read: with a bound of 2000 ms and output arriving until 1500 ms, the next poll
    // waits at most 500 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiter{out[0], POLLIN, 0};
    // A poll timeout or error kills the program and appends a marker to the output, so a caller
    // can tell a cut-off run from one that ended.
    if (left <= 0 || poll(&waiter, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) {
      kill(pid, SIGKILL);
      result.output += "\n[killed after the bound]";
      break;
    }
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    // Zero means end of file and a negative value means an error; both end the reading.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // exit_status is set only for a normal exit; a run killed at the bound keeps the default value.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace tamsel_test
