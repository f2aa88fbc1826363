/*
 * Tests the self-IP string and its change detection, with host addresses and time supplied by
 * fakes. The string lists each address once, in sorted order, prefixed with "4:" or "6:", and
 * leaves out loopback and link-local addresses. A change raises g_networkGeneration only after six
 * consecutive mismatching checks, each at least kSelfIPCheckIntervalUs after the one before.
 */
#include "net/self_ip.h"

#include <gtest/gtest.h>

#include "support/fake_network.h"

namespace morvane {
namespace {

using testing::FakeAddressSource;
using testing::FakeClock;
using testing::Ip;

TEST(SelfIP, StringIsSortedUniqueAndFiltered) {
  FakeAddressSource net;
  net.hosts["testhost"] = {Ip("192.168.1.20"), Ip("10.0.0.1"), Ip("127.0.1.1"),
                           Ip("fd00::1"),      Ip("10.0.0.1"), Ip("fe80::1")};
  EXPECT_EQ(ComputeSelfIPString(), "4:10.0.0.1;4:192.168.1.20;6:fd00::1");
  net.hostName = "unresolvable";
  // When the fake cannot resolve the host name, the result is an empty string, not an error.
  EXPECT_EQ(ComputeSelfIPString(), "");
}

TEST(SelfIP, ChangeNeedsSixConsecutiveChecksAtMostOnePer200ms) {
  FakeAddressSource net;
  FakeClock clock;
  net.hosts["testhost"] = {Ip("10.0.0.1")};
  MutexLock lock(g_socketMutex);
  InitSelfIP();
  const uint64_t generation = g_networkGeneration.load();
  EXPECT_EQ(CheckSelfIPChange(), generation);

  net.hosts["testhost"] = {Ip("10.0.0.2")};
  // Checks inside the 200 ms window do not count.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(CheckSelfIPChange(), generation);
  for (int i = 1; i <= 5; ++i) {
    clock.now += kSelfIPCheckIntervalUs;
    EXPECT_EQ(CheckSelfIPChange(), generation) << "check " << i;
  }
  // One match in between restarts the count.
  net.hosts["testhost"] = {Ip("10.0.0.1")};
  clock.now += kSelfIPCheckIntervalUs;
  // This matching check resets the run, so the five mismatches that follow are not enough; only
  // the sixth one raises the generation.
  CheckSelfIPChange();
  net.hosts["testhost"] = {Ip("10.0.0.2")};
  for (int i = 1; i <= 5; ++i) {
    clock.now += kSelfIPCheckIntervalUs;
    EXPECT_EQ(CheckSelfIPChange(), generation);
  }
  clock.now += kSelfIPCheckIntervalUs;
  EXPECT_EQ(CheckSelfIPChange(), generation + 1);
  EXPECT_EQ(g_strSelfIP, "4:10.0.0.2");
}

}  // namespace
}  // namespace morvane
