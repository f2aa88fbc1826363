#include "private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tamsel_test {
namespace {

bool write_proc_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A plain network namespace as root; otherwise a user namespace that maps
// the caller to root inside, which then owns the new network namespace.
bool unshare_network() {
  if (unshare(CLONE_NEWNET) == 0) return true;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  write_proc_file("/proc/self/setgroups", "deny");
  return write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// Runs `ip` with `args` (an argument vector, no shell) in the caller's
// namespace; true when it exits with 0.
bool run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// /proc/net prints each 32-bit word of an address as the hexadecimal of the
// word in host order, so reading the words back as numbers restores the bytes.
std::string address_text(const std::string& hex) {
  unsigned char bytes[16] = {};
  const std::size_t words = hex.size() / 8;
  for (std::size_t i = 0; i < words && i < 4; ++i) {
    const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
    std::memcpy(bytes + i * 4, &word, sizeof word);
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text);
  return text;
}

}  // namespace

std::string enter_private_network(Network network) {
  if (!unshare_network()) return std::string("cannot enter a private network namespace: ") + std::strerror(errno);
  if (!run_ip({"link", "set", "lo", "up"})) return "ip link set lo up failed";
  if (network == Network::kLoopbackOnly) return "";
  const bool ok = run_ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}) &&
                  run_ip({"addr", "add", "10.77.0.1/24", "dev", "lan0"}) &&
                  run_ip({"addr", "add", "10.77.0.2/24", "dev", "lan0"}) &&
                  run_ip({"addr", "add", "169.254.10.1/16", "dev", "lan0"}) &&
                  run_ip({"-6", "addr", "add", "fd77::1/64", "dev", "lan0", "nodad"}) &&
                  run_ip({"link", "set", "lan0", "up"}) && run_ip({"link", "set", "lan1", "up"});
  return ok ? "" : "cannot set up the veth pair (ip link/addr failed)";
}

std::vector<KernelSocket> kernel_sockets(const std::string& protocol) {
  std::vector<KernelSocket> sockets;
  // thread-self: the namespace this thread moved into, whatever the others did.
  for (const std::string& table : {protocol, protocol + "6"}) {
    std::ifstream in("/proc/thread-self/net/" + table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      sockets.push_back(KernelSocket{
          .address = address_text(local.substr(0, colon)),
          .port = static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16)),
          .state = static_cast<unsigned>(std::stoul(state, nullptr, 16)),
      });
    }
  }
  return sockets;
}

}  // namespace tamsel_test
