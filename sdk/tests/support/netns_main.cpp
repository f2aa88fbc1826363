// Test entry point for tests that open the SDK's sockets.
//
// Before any test runs, the process moves itself into a private network
// namespace (with a private user namespace when not privileged), brings
// loopback up and adds a veth pair "lan0"/"lan1" with 10.77.0.1/24,
// 10.77.0.2/24, 169.254.10.1/16 and fd77::1/64 on lan0. Nothing these tests open can reach a real network,
// and each test process has its own ports, so tests may run in parallel.
// If isolation fails the process refuses to run any test.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  WriteProcFile("/proc/self/setgroups", "deny");
  return WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

bool RunIp(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ListingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!ListingOnly(argc, argv)) {
    if (!EnterPrivateNetwork()) {
      std::fprintf(stderr, "cannot enter a private network namespace: refusing to open SDK sockets\n");
      return 1;
    }
    const bool ok = RunIp({"link", "set", "lo", "up"}) &&
                    RunIp({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}) &&
                    RunIp({"addr", "add", "10.77.0.1/24", "dev", "lan0"}) &&
                    RunIp({"addr", "add", "10.77.0.2/24", "dev", "lan0"}) &&
                    RunIp({"addr", "add", "169.254.10.1/16", "dev", "lan0"}) &&
                    RunIp({"-6", "addr", "add", "fd77::1/64", "dev", "lan0", "nodad"}) &&
                    RunIp({"link", "set", "lan0", "up"}) && RunIp({"link", "set", "lan1", "up"});
    if (!ok) {
      std::fprintf(stderr, "cannot set up the private network (ip link/addr failed)\n");
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
