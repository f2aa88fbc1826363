/*
 * Tests the relay address sources. The built-in loopback placeholders are replaced by environment
 * variables, and table files are read and written as 128-byte slots. Relay texts are parsed into
 * g_relayLink by family and kind, tables are merged after the built-ins with duplicates dropped,
 * and the full link reset is checked. The tests share globals: g_relayLink, g_netParams,
 * g_dataPaths and g_relayTexts. Several tests therefore reset g_relayLink before use, and RelayEnv
 * unsets the environment variables after each test.
 */
#include "net/relay_lists.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atomic_file.h"
#include "data_folder.h"
#include "settings.h"
#include "support/fake_network.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

std::vector<std::string> Strings(const std::vector<RelayText>& list) {
  std::vector<std::string> out;
  for (const RelayText& t : list) out.push_back(RelayTextString(t));
  return out;
}

// Pads each entry with NULs to one fixed-width slot, the layout table files use.
std::string TableBytes(const std::vector<std::string>& entries) {
  std::string bytes;
  for (const std::string& e : entries) {
    std::string entry = e;
    entry.resize(kRelayTextBytes, '\0');
    bytes += entry;
  }
  return bytes;
}

class RelayEnv : public ::testing::Test {
 protected:
  // Unsets both variables so later tests see the built-ins again.
  void TearDown() override {
    ::unsetenv(kRelayAddrsEnv);
    ::unsetenv(kRelayHostsEnv);
  }
};

TEST_F(RelayEnv, BuiltinsAreLoopbackPlaceholders) {
  ::unsetenv(kRelayAddrsEnv);
  for (int family : {AF_INET, AF_INET6}) {
    const auto list = BuiltinRelayTexts(family);
    ASSERT_EQ(list.size(), 5u);
    for (const RelayText& t : list) {
      const std::string text = RelayTextString(t);
      if (family == AF_INET) {
        EXPECT_EQ(text.rfind("127.", 0), 0u) << text;
      } else {
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), &a), 1) << text;
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&a)) << text;
      }
    }
  }
  ::unsetenv(kRelayHostsEnv);
  // With the hosts variable unset, the list is two localhost names.
  EXPECT_EQ(RelayHostNames(), (std::vector<std::string>{"localhost", "localhost"}));
}

TEST_F(RelayEnv, EnvironmentReplacesBuiltins) {
  ::setenv(kRelayAddrsEnv, " 10.1.2.3 ,fd00::7,not-an-address,,10.1.2.4", 1);
  EXPECT_EQ(Strings(BuiltinRelayTexts(AF_INET)), (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));
  EXPECT_EQ(Strings(BuiltinRelayTexts(AF_INET6)), (std::vector<std::string>{"fd00::7"}));
  ::setenv(kRelayAddrsEnv, "", 1);
  // A set but empty variable gives an empty list rather than the built-ins.
  EXPECT_TRUE(BuiltinRelayTexts(AF_INET).empty());
  ::setenv(kRelayHostsEnv, "relay-a.test, relay-b.test", 1);
  EXPECT_EQ(RelayHostNames(), (std::vector<std::string>{"relay-a.test", "relay-b.test"}));
}

TEST(RelayTables, OnlyWholeMultiplesOf128AreLoaded) {
  testing::ScopedTempCwd dir;
  const std::string good = TableBytes({"10.0.0.1", "fd00::1"});
  const struct {
    std::string bytes;
    bool loads;
  } cases[] = {
      {"", false},         {std::string(1, 'x'), false},   {std::string(127, 'x'), false}, {good.substr(0, 129), false},
      {good + "x", false}, {std::string(200, 'x'), false}, {good.substr(0, 128), true},    {good, true},
  };
  for (const auto& c : cases) {
    WriteFileBytes("t.ipdata", c.bytes);
    std::vector<RelayText> out = {MakeRelayText("sentinel")};
    EXPECT_EQ(LoadRelayTableFile("t.ipdata", static_cast<int64_t>(c.bytes.size()), out), c.loads) << c.bytes.size();
    if (!c.loads) {
      // A refused load leaves the output vector as it was.
      EXPECT_EQ(Strings(out), (std::vector<std::string>{"sentinel"}));
    }
  }
  std::vector<RelayText> out;
  ASSERT_TRUE(LoadRelayTableFile("t.ipdata", static_cast<int64_t>(good.size()), out));
  EXPECT_EQ(Strings(out), (std::vector<std::string>{"10.0.0.1", "fd00::1"}));
  // A size of -1 stands for a file that could not be measured, and it is refused.
  EXPECT_FALSE(LoadRelayTableFile("missing.ipdata", -1, out));
  // An entry without a terminator is cut to 127 characters.
  WriteFileBytes("t.ipdata", std::string(128, 'x'));
  ASSERT_TRUE(LoadRelayTableFile("t.ipdata", 128, out));
  // The last byte of a slot is kept for the terminator, so a full slot yields 127 characters.
  EXPECT_EQ(RelayTextString(out[0]), std::string(127, 'x'));
}

TEST(RelayTables, SaveWritesEntriesBackToBack) {
  testing::ScopedTempCwd dir;
  ASSERT_TRUE(SaveRelayTableFile("s.ipdata", {MakeRelayText("10.0.0.1"), MakeRelayText("::1")}));
  EXPECT_EQ(ReadFileBytes("s.ipdata"), TableBytes({"10.0.0.1", "::1"}));
  // An empty list writes an empty file, which a later load would refuse.
  ASSERT_TRUE(SaveRelayTableFile("s.ipdata", {}));
  EXPECT_EQ(ReadFileBytes("s.ipdata"), "");
}

TEST(RelayParse, AddsOncePerFamilyAndKindAndIgnoresText) {
  // Resets the shared state and fixes both relay ports, because parsed targets take their port
  // from g_netParams.
  g_relayLink = RelayLinkState{};
  g_netParams.relayTcpPort.store(25524);
  g_netParams.relayUdpPort.store(25528);
  ParseRelayAddress("10.0.0.1", false, false);
  // A repeat of the same text adds nothing.
  ParseRelayAddress("10.0.0.1", false, false);
  ParseRelayAddress("10.0.0.1", false, true);
  // A host name is not an address and is ignored.
  ParseRelayAddress("relay.example", false, false);
  ParseRelayAddress("fd00::1", false, false);  // wrong family
  // A null text is ignored.
  ParseRelayAddress(nullptr, true, true);
  ParseRelayAddress("::1", true, true);
  // This is the same address as "::1", so udp6 still holds one entry.
  ParseRelayAddress("0:0::1", true, true);
  ASSERT_EQ(g_relayLink.tcpTargets4.size(), 1u);
  EXPECT_EQ(SockAddrPort(g_relayLink.tcpTargets4[0]), 25524);
  EXPECT_TRUE(g_relayLink.reconnect4);
  EXPECT_FALSE(g_relayLink.reconnect6);
  ASSERT_EQ(g_relayLink.udp4.size(), 1u);
  EXPECT_EQ(SockAddrPort(g_relayLink.udp4[0].addr), 25528);
  // A new UDP entry starts with no first register send recorded.
  EXPECT_EQ(g_relayLink.udp4[0].firstRegisterSendUs, -1);
  EXPECT_EQ(g_relayLink.udp6.size(), 1u);
  EXPECT_TRUE(g_relayLink.tcpTargets6.empty());
}

TEST(RelayStart, TablesMergeAfterBuiltins) {
  testing::ScopedTempCwd dir;
  ::setenv(kRelayAddrsEnv, "10.5.5.5", 1);
  WriteFileBytes("domain4.ipdata", TableBytes({"10.6.6.6"}));
  WriteFileBytes("netiptable4.ipdata", TableBytes({"10.7.7.7", "10.5.5.5"}));
  WriteFileBytes("netiptable6.ipdata", std::string(129, '\0'));  // odd size: ignored
  g_dataPaths = ReadDataPaths();
  g_relayLink = RelayLinkState{};
  // A size of -1 marks a table as absent. The netiptable6 file is 129 bytes, not a multiple of
  // 128, so it is skipped.
  LoadRelayTablesAndParse(FileSizeOrMinusOne(g_dataPaths.domain4), -1, FileSizeOrMinusOne(g_dataPaths.netTable4),
                          FileSizeOrMinusOne(g_dataPaths.netTable6));
  ::unsetenv(kRelayAddrsEnv);
  std::vector<std::string> tcp;
  for (const SockAddr& a : g_relayLink.tcpTargets4) tcp.push_back(AddressText(a));
  EXPECT_EQ(tcp, (std::vector<std::string>{"10.5.5.5", "10.6.6.6", "10.7.7.7"}));
  EXPECT_EQ(g_relayLink.udp4.size(), 3u);
  EXPECT_TRUE(g_relayLink.udp6.empty());
  {
    MutexLock lock(g_relayTextMutex);
    EXPECT_TRUE(g_relayTexts.provided6.empty());
  }

  // A provided table longer than a relay may send is kept to its first 511.
  std::vector<std::string> many;
  // i/250 and i%250 give 600 distinct addresses.
  for (int i = 0; i < 600; ++i) many.push_back("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  WriteFileBytes("netiptable4.ipdata", TableBytes(many));
  LoadRelayTablesAndParse(-1, -1, FileSizeOrMinusOne(g_dataPaths.netTable4), -1);
  MutexLock lock(g_relayTextMutex);
  // Only the first 511 provided entries are kept.
  EXPECT_EQ(g_relayTexts.provided4.size(), 511u);
}

// The full relay reset: every entry is due for registration at once (its last
// send more than 1 s back), keeps when it was last heard, and starts over;
// both health records restart; the UDP sockets' announce and keep-alive
// times are cleared.
TEST(RelayReset, FullResetMakesEveryEntryDueAtOnce) {
  testing::FakeClock clock;
  // 50 s expressed in microseconds; the reset reads this clock.
  clock.now = 50000000;
  g_relayLink = RelayLinkState{};
  RelayUdpEntry used;
  used.socket = 7;
  used.firstRegisterSendUs = 40000000;
  used.lastRegisterSendUs = 49000000;
  used.lastHeardUs = 48000000;
  used.state = 2;
  used.probesPending = -1;
  used.attempts = 10;
  g_relayLink.udp4 = {used};
  g_relayLink.udp6 = {used};
  g_relayLink.health4 = {1, 1, 2, 3};
  g_relayLink.health6 = {1, 1, 2, 3};

  ResetRelayLinkState();

  for (const RelayUdpEntry& e : {g_relayLink.udp4[0], g_relayLink.udp6[0]}) {
    EXPECT_EQ(e.socket, -1);
    EXPECT_EQ(e.firstRegisterSendUs, -1);
    // The last send is set to 1,000,001 µs before now, one past 1 s, so registration is due at
    // once.
    EXPECT_EQ(e.lastRegisterSendUs, 50000000 - 1000001);
    EXPECT_EQ(e.lastHeardUs, 48000000);
    EXPECT_EQ(e.state, 0);
    EXPECT_EQ(e.probesPending, 0);
    EXPECT_EQ(e.attempts, 0);
  }
  for (const RelayHealth& h : {g_relayLink.health4, g_relayLink.health6}) {
    EXPECT_EQ(h.probeStartUs, -1);
    EXPECT_EQ(h.trafficSeen, 0);
    EXPECT_EQ(h.lastResetUs, 50000000);
    EXPECT_EQ(h.silenceCount, 0);
  }
  // Restores a clean state for later tests that read the global.
  g_relayLink = RelayLinkState{};
}

}  // namespace
}  // namespace morvane
