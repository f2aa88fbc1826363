// Runs inside the private network of netns_main.cpp (lan0 carries
// 10.77.0.1, 10.77.0.2, 169.254.10.1 and fd77::1).
#include "net/bound_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_network.h"

namespace morvane {
namespace {

using testing::FakeAddressSource;
using testing::Iface;

// Every socket in these tests is bound to this port, so each expected endpoint ends in ":21330".
constexpr int kPort = 21330;
// Flags of an ordinary usable interface; the loopback test sets IFF_LOOPBACK instead.
constexpr unsigned kUp = IFF_UP | IFF_BROADCAST;

// Renders each socket as "address:port" so that whole lists compare in order as text; an IPv6
// address gets no brackets, so "fd77::1" becomes "fd77::1:21330".
std::vector<std::string> Endpoints(const std::vector<BoundSocket>& list) {
  std::vector<std::string> out;
  for (const BoundSocket& e : list) out.push_back(AddressText(e.addr) + ":" + std::to_string(SockAddrPort(e.addr)));
  return out;
}

// Starts at -1 and ignores getsockopt's result, so a failed read shows up as -1 and fails the
// expectation.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

class BoundSocketsTest : public ::testing::Test {
 protected:
  // Closes every descriptor the four lists still hold, under the same g_socketMutex the tests hold
  // while rebuilding, so the next test can bind the same port again.
  void TearDown() override {
    MutexLock lock(g_socketMutex);
    for (auto* list : {&tcp4_, &udp4_, &tcp6_, &udp6_}) {
      for (BoundSocket& e : *list) ::close(e.fd);
    }
  }
  // The interface list a test sets before rebuilding; later edits in a test are made under the
  // source's own mutex.
  FakeAddressSource net_;
  std::vector<BoundSocket> tcp4_, udp4_, tcp6_, udp6_;
};

TEST_F(BoundSocketsTest, OneSocketPerAddressInRankOrder) {
  net_.interfaces = {Iface("docker0", "10.77.0.1", kUp), Iface("eth0", "169.254.10.1", kUp),
                     Iface("eth0", "10.77.0.2", kUp), Iface("eth0", "10.99.0.1", kUp) /* not on this host */,
                     Iface("eth0", "fd77::1", kUp)};
  MutexLock lock(g_socketMutex);
  EXPECT_TRUE(RebuildBoundSockets("h", SocketKind::kUdp, AF_INET, kPort, udp4_));
  EXPECT_EQ(Endpoints(udp4_), (std::vector<std::string>{"10.77.0.2:21330", "169.254.10.1:21330", "10.77.0.1:21330"}));
  EXPECT_TRUE(RebuildBoundSockets("h", SocketKind::kTcp, AF_INET6, kPort, tcp6_));
  EXPECT_EQ(Endpoints(tcp6_), (std::vector<std::string>{"fd77::1:21330"}));
  // Rebuilding with unchanged interfaces returns false: the list already matches.
  EXPECT_FALSE(RebuildBoundSockets("h", SocketKind::kUdp, AF_INET, kPort, udp4_));
}

TEST_F(BoundSocketsTest, SocketOptions) {
  net_.interfaces = {Iface("eth0", "10.77.0.1", kUp), Iface("eth0", "fd77::1", kUp)};
  MutexLock lock(g_socketMutex);
  RebuildBoundSockets("h", SocketKind::kUdp, AF_INET6, kPort, udp6_);
  RebuildBoundSockets("h", SocketKind::kTcp, AF_INET, kPort, tcp4_);
  ASSERT_EQ(udp6_.size(), 1u);
  ASSERT_EQ(tcp4_.size(), 1u);
  const int udp = udp6_[0].fd, tcp = tcp4_[0].fd;
  // An IPv6-only socket, so it takes no IPv4 traffic on the port the IPv4 sockets use.
  EXPECT_EQ(IntOption(udp, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_EQ(IntOption(udp, SOL_SOCKET, SO_BROADCAST), 1);
  // Only a lower bound, since Linux reports double the value that was set.
  EXPECT_GE(IntOption(udp, SOL_SOCKET, SO_RCVBUF), 131072);
  EXPECT_NE(::fcntl(udp, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(udp, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(IntOption(tcp, SOL_SOCKET, SO_REUSEADDR), 1);
  // SO_ACCEPTCONN of 1 shows the TCP socket is already listening when the rebuild returns.
  EXPECT_EQ(IntOption(tcp, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_NE(::fcntl(tcp, F_GETFL) & O_NONBLOCK, 0);
}

// With only loopback addresses, each family gets one wildcard socket instead.
TEST_F(BoundSocketsTest, LoopbackOnlyHostGetsWildcards) {
  net_.interfaces = {Iface("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK), Iface("lo", "::1", IFF_UP | IFF_LOOPBACK)};
  MutexLock lock(g_socketMutex);
  EXPECT_TRUE(RebuildBoundSockets("h", SocketKind::kTcp, AF_INET, kPort, tcp4_));
  EXPECT_TRUE(RebuildBoundSockets("h", SocketKind::kUdp, AF_INET6, kPort, udp6_));
  EXPECT_EQ(Endpoints(tcp4_), (std::vector<std::string>{"0.0.0.0:21330"}));
  // "::" followed by ":21330".
  EXPECT_EQ(Endpoints(udp6_), (std::vector<std::string>{":::21330"}));
  EXPECT_FALSE(RebuildBoundSockets("h", SocketKind::kTcp, AF_INET, kPort, tcp4_));
}

TEST_F(BoundSocketsTest, VanishedAddressIsClosedAndUnreadableSourcesKeepSockets) {
  net_.interfaces = {Iface("eth0", "10.77.0.1", kUp), Iface("eth0", "10.77.0.2", kUp)};
  MutexLock lock(g_socketMutex);
  ASSERT_TRUE(RebuildBoundSockets("h", SocketKind::kUdp, AF_INET, kPort, udp4_));
  ASSERT_EQ(udp4_.size(), 2u);
  {
    std::lock_guard<std::mutex> edit(net_.mutex);
    net_.interfaces = {Iface("eth0", "10.77.0.2", kUp)};
  }
  EXPECT_TRUE(RebuildBoundSockets("h", SocketKind::kUdp, AF_INET, kPort, udp4_));
  EXPECT_EQ(Endpoints(udp4_), (std::vector<std::string>{"10.77.0.2:21330"}));
  {
    std::lock_guard<std::mutex> edit(net_.mutex);
    net_.interfacesReadable = false;  // and the host name does not resolve
  }
  // With no interface list and no resolvable host name there is nothing to compare against, so the
  // call reports no change and the existing socket is kept.
  EXPECT_FALSE(RebuildBoundSockets("h", SocketKind::kUdp, AF_INET, kPort, udp4_));
  EXPECT_EQ(udp4_.size(), 1u);
}

// A restart must bind the TCP port while the previous run's connections are
// in TIME_WAIT on this side.
TEST_F(BoundSocketsTest, ListenerRebindsDespiteTimeWait) {
  net_.interfaces = {Iface("eth0", "10.77.0.1", kUp)};
  MutexLock lock(g_socketMutex);
  ASSERT_TRUE(RebuildBoundSockets("h", SocketKind::kTcp, AF_INET, kPort, tcp4_));
  ASSERT_EQ(tcp4_.size(), 1u);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, &tcp4_[0].addr.sa, SockAddrLength(tcp4_[0].addr)), 0);
  int accepted = -1;
  // The listener is non-blocking, so accept is retried every millisecond for up to about a second.
  for (int i = 0; i < 1000 && accepted < 0; ++i) {
    accepted = ::accept(tcp4_[0].fd, nullptr, nullptr);
    if (accepted < 0) ::usleep(1000);
  }
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the server side closes first: its end enters TIME_WAIT
  char byte;
  // Waits for end of stream on the client, so the server's close has arrived and the server side
  // is in TIME_WAIT before the rebind.
  for (int i = 0; i < 1000 && ::recv(client, &byte, 1, 0) != 0; ++i) ::usleep(1000);
  ::close(client);
  ::close(tcp4_[0].fd);
  // Emptied by hand after closing, so the rebuild starts from nothing and must bind the port anew.
  tcp4_.clear();
  // Succeeds only because the listener sets SO_REUSEADDR (checked in SocketOptions), which lets
  // bind go ahead despite the TIME_WAIT entry.
  EXPECT_TRUE(RebuildBoundSockets("h", SocketKind::kTcp, AF_INET, kPort, tcp4_));
  EXPECT_EQ(Endpoints(tcp4_), (std::vector<std::string>{"10.77.0.1:21330"}));
}

}  // namespace
}  // namespace morvane
