// Faults around the workers: a resolver outliving its initialisation, files
// that cannot be written, and passes that throw.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_folder.h"
#include "morvane/morvane.h"
#include "net/address_source.h"
#include "net/protocol.h"
#include "net/relay_lists.h"
#include "resource_data.h"
#include "resources.h"
#include "support/poll_for.h"
#include "support/running_sdk.h"
#include "support/temp_dir.h"
#include "worker_wait.h"

namespace morvane {
namespace {

using testing::PollFor;
constexpr const char* kSlowName = "relay-slow.test";

// The real address source, except that each lookup of kSlowName waits until
// the test releases it by its ticket (1 for the first lookup, 2 for the
// second, ...), then answers 10.66.0.<ticket>.
class SlowRelayLookup : public AddressSource {
 public:
  // The real source is saved before this object installs itself. The destructor releases every
  // waiter before uninstalling, so no lookup thread stays blocked.
  SlowRelayLookup() : real_(GetAddressSource()) { SetAddressSourceForTesting(this); }
  ~SlowRelayLookup() override {
    ReleaseAll();
    SetAddressSourceForTesting(nullptr);
  }
  bool ListInterfaces(std::vector<InterfaceAddress>& out) override { return real_.ListInterfaces(out); }
  std::string HostName() override { return real_.HostName(); }
  bool Resolve(const std::string& host, int family, std::vector<SockAddr>& out) override {
    if (host != kSlowName) return real_.Resolve(host, family, out);
    std::unique_lock<std::mutex> lock(mutex_);
    // Tickets count from 1 in arrival order. The notify lets WaitForLookups see the new count.
    const int ticket = ++lookups_;
    changed_.notify_all();
    // Each lookup blocks until its own ticket or all tickets are released. For example, the second
    // lookup gets ticket 2 and answers 10.66.0.2.
    changed_.wait(lock, [&] { return all_ || released_.count(ticket) != 0; });
    in_addr a{};
    ::inet_pton(AF_INET, ("10.66.0." + std::to_string(ticket)).c_str(), &a);
    out.push_back(MakeSockAddr4(a, 0));
    return true;
  }
  bool WaitForLookups(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if fewer than n lookups have started within 10 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lookups_ >= n; });
  }
  void Release(int ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(ticket);
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    all_ = true;
    changed_.notify_all();
  }

 private:
  AddressSource& real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int lookups_ = 0;
  std::set<int> released_;
  bool all_ = false;
};

// Checks the resolved IPv4 relay texts while holding the relay text mutex.
bool ResolvedHas(const char* text) {
  MutexLock lock(g_relayTextMutex);
  return std::any_of(g_relayTexts.resolved4.begin(), g_relayTexts.resolved4.end(),
                     [&](const RelayText& t) { return RelayTextString(t) == text; });
}

// The first start's lookup stays blocked past UninitMorvane, and a second start begins lookup 2.
// Releasing lookup 1 must change no flag, list or file, while releasing lookup 2 must complete
// normally.
TEST(ResolverRestart, ALookupThatOutlivesItsStartLeavesTheNextStartAlone) {
  ::setenv(kRelayHostsEnv, kSlowName, 1);
  SlowRelayLookup lookup;
  testing::ScopedTempCwd first;
  ASSERT_TRUE(InitMorvane(28330, 28331, 28008, "NAS", "", false));
  ASSERT_TRUE(lookup.WaitForLookups(1));
  UninitMorvane();  // gives up waiting after a second
  const std::string firstFolder = first.path();
  {
    testing::ScopedTempCwd second;
    ASSERT_TRUE(InitMorvane(28330, 28331, 28008, "NAS", "", false));
    ASSERT_TRUE(lookup.WaitForLookups(2));

    // The first lookup ends now: nothing of it may land anywhere.
    lookup.Release(1);
    ::usleep(300000);
    // After the 300 ms pause, the late first lookup has had time to finish, yet it must not have
    // ended the second run's resolver.
    EXPECT_TRUE(IsRelayNameResolverRunning()) << "the first run cleared the second run's flag";
    EXPECT_FALSE(ResolvedHas("10.66.0.1"));
    // The late result must not be written into either run's working folder.
    EXPECT_FALSE(testing::FileExists(second.File("domain4.ipdata")));
    EXPECT_FALSE(testing::FileExists(firstFolder + "/domain4.ipdata"));

    lookup.Release(2);
    ASSERT_TRUE(PollFor([] { return !IsRelayNameResolverRunning(); }));
    EXPECT_TRUE(ResolvedHas("10.66.0.2"));
    // The file holds only the address text of the second lookup.
    EXPECT_STREQ(testing::ReadFileBytes(second.File("domain4.ipdata")).c_str(), "10.66.0.2");
    UninitMorvane();
  }
  ::unsetenv(kRelayHostsEnv);
}

TEST(KeptFiles, AnIdentityThatCannotBeWrittenIsReportedOnStandardError) {
  testing::ScopedTempCwd dir;
  // A folder with the file's name makes the replacing rename fail. The error must then name the
  // path and also give the hint about a writable working directory.
  ASSERT_EQ(::mkdir(dir.File("uuid.ipdata").c_str(), 0755), 0);  // the rename over it fails
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InitMorvane(28340, 28341, 28018, "NAS", "", false));
  const std::string err = ::testing::internal::GetCapturedStderr();
  UninitMorvane();
  EXPECT_NE(err.find("could not write " + dir.File("uuid.ipdata")), std::string::npos) << err;
  EXPECT_NE(err.find("the working directory must be writable"), std::string::npos) << err;
}

TEST(ScanPass, AFailedPassKeepsThePathsHeadsetsDeleted) {
  {
    MutexLock lock(g_resourceMutex);
    // Seeds a deleted path that a failed pass must keep and a successful pass must consume.
    g_resources.deletedPaths = {"/srv/share/gone.mp4"};
  }
  // The injected fault throws inside the scan pass, which must leave the deleted paths untouched.
  // The second pass runs without the fault and empties them.
  SetPassFaultForTesting(WorkerPass::kScan, [] { throw std::runtime_error("no memory"); });
  ScanSettings settings;
  EXPECT_THROW(RunResourceScanPass(settings), std::runtime_error);
  {
    MutexLock lock(g_resourceMutex);
    EXPECT_EQ(g_resources.deletedPaths, std::vector<std::string>{"/srv/share/gone.mp4"});
  }
  SetPassFaultForTesting(WorkerPass::kScan, nullptr);
  RunResourceScanPass(settings);
  MutexLock lock(g_resourceMutex);
  EXPECT_TRUE(g_resources.deletedPaths.empty());
}

std::mutex g_logMutex;
std::vector<std::string> g_log;
void CaptureLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(line);
}

// These count the failures still to inject. fetch_sub returns the old value, so with 20 stored
// exactly the first 20 calls throw, and later calls drive the counter below 0 without throwing.
std::atomic<int> g_udpFaults{0};
std::atomic<int> g_tcpFaults{0};
void FailUdpPasses() {
  if (g_udpFaults.fetch_sub(1) > 0) throw std::runtime_error("injected");
}
void FailTcpPasses() {
  if (g_tcpFaults.fetch_sub(1) > 0) throw std::runtime_error("injected");
}

class ThrowingPasses : public testing::RunningSdk {
 protected:
  // The base TearDown runs first, and the fault hooks and log sink are removed after it.
  void TearDown() override {
    RunningSdk::TearDown();
    SetPassFaultForTesting(WorkerPass::kUdp, nullptr);
    SetPassFaultForTesting(WorkerPass::kTcp, nullptr);
    SetLogOut(nullptr);
  }
};

TEST_F(ThrowingPasses, AFailedPassEndsThatPassOnlyAndIsLoggedOnce) {
  SetLogOut(CaptureLog);
  g_udpFaults.store(20);
  g_tcpFaults.store(20);
  SetPassFaultForTesting(WorkerPass::kUdp, FailUdpPasses);
  SetPassFaultForTesting(WorkerPass::kTcp, FailTcpPasses);
  // Polling until both counters reach 0 means each worker has gone through 20 throwing passes.
  Start({28350, 28351, 28028}, "", kTcp | kUdp);
  ASSERT_TRUE(PollFor([] { return g_udpFaults.load() <= 0 && g_tcpFaults.load() <= 0; }));

  // Both workers go on: a UDP probe is answered, a TCP connection that does
  // not start with a hello is closed.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr server{};
  ::inet_pton(AF_INET, "10.77.0.1", &server);
  const SockAddr udpTo = MakeSockAddr4(server, 28351);
  // A probe is two 32-bit words, the probe code and 0. The expected reply is 8 bytes that start
  // with the probe reply code.
  const uint32_t probe[2] = {g_iUdp_C2S_Probe, 0};
  ::sendto(udp, probe, sizeof probe, 0, &udpTo.sa, SockAddrLength(udpTo));
  EXPECT_TRUE(PollFor([&] {
    uint32_t reply[2] = {};
    // With MSG_DONTWAIT each poll attempt returns at once. A datagram that is not the reply is
    // consumed, and the next attempt reads on.
    return ::recv(udp, reply, sizeof reply, MSG_DONTWAIT) == 8 && reply[0] == g_iUdp_S2C_ProbeReply;
  }));  // (the announce to the new target may come first)
  ::close(udp);

  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const SockAddr tcpTo = MakeSockAddr4(server, 28350);
  ASSERT_EQ(::connect(tcp, &tcpTo.sa, SockAddrLength(tcpTo)), 0);
  // The first word is not the hello code, so the server closes the connection, and recv sees the
  // orderly end as 0.
  const uint32_t notHello[2] = {0x12345678, 0};
  ::send(tcp, notHello, sizeof notHello, MSG_NOSIGNAL);
  char byte;
  EXPECT_EQ(::recv(tcp, &byte, 1, 0), 0);
  ::close(tcp);

  std::lock_guard<std::mutex> lock(g_logMutex);
  for (const char* worker : {"UDP", "TCP"}) {
    const std::string line = std::string(worker) + " worker: a pass failed (injected)";
    // Although each worker's pass threw 20 times, its failure line must appear exactly once.
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), line), 1) << line;
  }
}

}  // namespace
}  // namespace morvane
