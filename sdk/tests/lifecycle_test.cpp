// InitMorvane and UninitMorvane on real sockets, inside the private network
// of netns_main.cpp. Each test runs in a fresh temporary working directory.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "data_folder.h"
#include "identity.h"
#include "lifecycle.h"
#include "morvane/morvane.h"
#include "net/bound_sockets.h"
#include "net/relay_lists.h"
#include "net/self_ip.h"
#include "resources.h"
#include "settings.h"
#include "support/fake_network.h"
#include "support/poll_for.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testing::FileExists;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

using testing::PollFor;

// Formats each socket as "address:port" in list order, so whole lists can be compared at once.
std::vector<std::string> Endpoints(const std::vector<BoundSocket>& list) {
  std::vector<std::string> out;
  for (const BoundSocket& e : list) out.push_back(AddressText(e.addr) + ":" + std::to_string(SockAddrPort(e.addr)));
  return out;
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Runs even after a test's own UninitMorvane, so a second call must do no harm.
  void TearDown() override { UninitMorvane(); }
  testing::ScopedTempCwd dir_;
};

TEST_F(LifecycleTest, InitCreatesIdentityAndPerAddressSockets) {
  // Stale files: a 32-byte server ID with no UUID file, and a 200-byte IPv4 relay table that the
  // check at the relay texts shows is not loaded.
  WriteFileBytes("svrid.ipdata", std::string(32, 'x'));
  WriteFileBytes("netiptable4.ipdata", std::string(200, 'x'));
  const uint64_t resources = g_resourceVersion.load();
  // Ports are TCP, UDP and client. Here the last flag is false and IsDeletable reads false; with
  // true, later, it reads true.
  ASSERT_TRUE(InitMorvane(20330, 20331, 16008, "NAS", "", false));
  EXPECT_EQ(ReadFileBytes("uuid.ipdata").size(), 16u);
  EXPECT_FALSE(FileExists("svrid.ipdata"));
  EXPECT_EQ(g_resourceVersion.load(), resources + 1);
  EXPECT_TRUE(IsRemoteLinkEnabled());
  EXPECT_TRUE(IsModifiableFromVR());
  EXPECT_FALSE(IsDeletable());
  char name[16];
  GetSelfName(name, sizeof name);
  EXPECT_STREQ(name, "NAS");
  EXPECT_EQ(g_extensionList.front(), "3gp");
  {
    MutexLock lock(g_socketMutex);
    // One TCP socket per IPv4 address of the private network, all on the TCP port; IPv6 UDP binds
    // only fd77::1.
    EXPECT_EQ(Endpoints(g_sockets.tcp4),
              (std::vector<std::string>{"10.77.0.1:20330", "10.77.0.2:20330", "169.254.10.1:20330"}));
    EXPECT_EQ(Endpoints(g_sockets.udp6), (std::vector<std::string>{"fd77::1:20331"}));
  }
  {
    MutexLock lock(g_relayTextMutex);
    EXPECT_TRUE(g_relayTexts.provided4.empty());  // 200 bytes: ignored
  }
  // The resolver records the local relay names, then stops.
  ASSERT_TRUE(PollFor([] { return !IsRelayNameResolverRunning(); }));
  EXPECT_EQ(ReadFileBytes("domain4.ipdata").substr(0, 10), std::string("127.0.0.1") + '\0');

  UninitMorvane();
  MutexLock lock(g_socketMutex);
  EXPECT_TRUE(g_sockets.tcp4.empty() && g_sockets.udp4.empty() && g_sockets.tcp6.empty() && g_sockets.udp6.empty());
}

TEST_F(LifecycleTest, InitUninitInitKeepsIdentityAndFreesPorts) {
  ASSERT_TRUE(InitMorvane(20330, 20331, 16008, "A", "pw", true));
  const std::string uuid = ReadFileBytes("uuid.ipdata");
  // Resource IDs keep counting across UninitMorvane even though the HTTP list itself is emptied:
  // the next one is id + 1.
  const int id = AddHttpResource("http://kept-id-counter");
  UninitMorvane();
  {
    MutexLock lock(g_resourceMutex);
    EXPECT_TRUE(g_resources.http.empty());
  }
  // Null name and password leave the previous password "pw" in place.
  ASSERT_TRUE(InitMorvane(20330, 20331, 16008, nullptr, nullptr, false));
  EXPECT_EQ(ReadFileBytes("uuid.ipdata"), uuid);
  EXPECT_EQ(AddHttpResource("http://next"), id + 1);
  char buf[8];
  GetPassword(buf, sizeof buf);
  EXPECT_STREQ(buf, "pw");  // null keeps the password
}

TEST_F(LifecycleTest, ShortFormsTakeTheHostName) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  SetPassword("old");
  // The three-argument form names the server after the host. It also clears the password set just
  // before: a size of 1 is only the terminator.
  ASSERT_TRUE(InitMorvane(20330, 20331, 16008));
  char buf[256];
  GetSelfName(buf, sizeof buf);
  EXPECT_STREQ(buf, host);
  EXPECT_EQ(GetPassword(nullptr, 0), 1);
  UninitMorvane();
  ASSERT_TRUE(InitMorvane(20330, 20331, 16008, "secret", true));
  GetPassword(buf, sizeof buf);
  EXPECT_STREQ(buf, "secret");
  EXPECT_TRUE(IsDeletable());
  UninitMorvane();
  // The last three arguments set the relay TCP, relay UDP and relay probe base ports.
  ASSERT_TRUE(InitMorvane(20330, 20331, 16008, "n", "", false, 1111, 2222, 3333));
  EXPECT_EQ(g_netParams.relayTcpPort.load(), 1111);
  EXPECT_EQ(g_netParams.relayUdpPort.load(), 2222);
  EXPECT_EQ(g_netParams.relayProbeBasePort.load(), 3333);
}

TEST_F(LifecycleTest, PortTakenEverywhereFailsCleanly) {
  // Another program holds TCP 20330 on every address of both families.
  const int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const SockAddr any4 = MakeSockAddr4(in_addr{htonl(INADDR_ANY)}, 20330);
  const SockAddr any6 = MakeSockAddr6(in6addr_any, 20330, 0);
  ASSERT_EQ(::bind(v4, &any4.sa, SockAddrLength(any4)), 0);
  ASSERT_EQ(::bind(v6, &any6.sa, SockAddrLength(any6)), 0);
  ASSERT_EQ(::listen(v4, 1), 0);
  ASSERT_EQ(::listen(v6, 1), 0);
  // Init fails without starting the resolver or leaving UDP sockets behind, yet the UUID file
  // already exists.
  EXPECT_FALSE(InitMorvane(20330, 20331, 16008, "n", "", false));
  EXPECT_FALSE(IsRelayNameResolverRunning());
  {
    MutexLock lock(g_socketMutex);
    EXPECT_TRUE(g_sockets.udp4.empty() && g_sockets.udp6.empty());
  }
  EXPECT_EQ(ReadFileBytes("uuid.ipdata").size(), 16u);  // identity set up all the same
  ::close(v4);
  ::close(v6);
}

// The four bodies: running flags, the stop contract, and the address-change
// rebuild of the UDP and TCP loops driven by a made-up interface list and a
// clock that advances whenever a body waits.
TEST_F(LifecycleTest, WorkerBodiesFollowAddressChangesAndStop) {
  // The fake source replaces the real interface list and host table; the fake clock advances while
  // a body waits, so the rebuild does not wait on real time.
  testing::FakeAddressSource net;
  testing::FakeClock clock;
  net.interfaces = {testing::Iface("eth0", "10.77.0.1")};
  net.hosts["testhost"] = {testing::Ip("10.77.0.1")};
  ASSERT_TRUE(InitMorvane(20330, 20331, 16008, "n", "", false));

  std::atomic<bool> stop{false};
  std::atomic<bool> running[4] = {false, false, false, false};
  void (*bodies[4])(std::atomic<bool>*, std::atomic<bool>*) = {NetUdpSendRecvRun, NetTcpSendRecvRun, ResFileScanRun,
                                                               VideoFileReadRun};
  std::thread threads[4];
  // Each body gets the shared stop flag and its own running flag; all four must raise it before
  // the address changes.
  for (int i = 0; i < 4; ++i) threads[i] = std::thread(bodies[i], &stop, &running[i]);
  ASSERT_TRUE(PollFor([&] { return running[0] && running[1] && running[2] && running[3]; }));

  {
    std::lock_guard<std::mutex> edit(net.mutex);
    net.interfaces = {testing::Iface("eth0", "10.77.0.2")};
    net.hosts["testhost"] = {testing::Ip("10.77.0.2")};
  }
  const bool moved = PollFor([] {
    MutexLock lock(g_socketMutex);
    return Endpoints(g_sockets.udp4) == std::vector<std::string>{"10.77.0.2:20331"} &&
           Endpoints(g_sockets.tcp4) == std::vector<std::string>{"10.77.0.2:20330"};
  });
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(moved);
  // Every body clears its running flag before returning from stop.
  for (auto& r : running) EXPECT_FALSE(r.load());
  MutexLock lock(g_socketMutex);
  // The self address is stored with a "4:" family prefix.
  EXPECT_EQ(g_strSelfIP, "4:10.77.0.2");
}

TEST(WorkerBodies, NullFlagsReturnAtOnce) {
  std::atomic<bool> flag{false};
  for (auto body : {NetUdpSendRecvRun, NetTcpSendRecvRun, ResFileScanRun, VideoFileReadRun}) {
    // A null flag in either place makes a body return at once without touching the other flag.
    body(nullptr, &flag);
    body(&flag, nullptr);
  }
  EXPECT_FALSE(flag.load());
}

TEST(WorkerBodies, StopBeforeInitialisationEndsTheNetworkBodies) {
  std::atomic<bool> stop{true};
  std::atomic<bool> running{false};
  // With stop already set, the network bodies end without ever raising running, even with no
  // InitMorvane.
  NetUdpSendRecvRun(&stop, &running);
  NetTcpSendRecvRun(&stop, &running);
  EXPECT_FALSE(running.load());
}

}  // namespace
}  // namespace morvane
