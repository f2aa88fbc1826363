/*
 * Tests the device queries and bans against sessions inserted straight into g_sessions, with no
 * network involved. Every test starts and ends with DestroyAllSessions, so the global lists hold
 * only what that test adds. Add builds a session and appends it to the TCP or UDP list under
 * g_sessionMutex. It returns a reference that tests use to change the session's state or to read
 * its banned flag. All fills its buffer with '#' so the result shows exactly which bytes
 * GetAllDeviceGuid wrote, next to the size it reports.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "morvane/morvane.h"
#include "net/session.h"

namespace morvane {
namespace {

class DevicesTest : public ::testing::Test {
 protected:
  // Clearing on both sides keeps global sessions from leaking between tests.
  void SetUp() override { DestroyAllSessions(); }
  void TearDown() override { DestroyAllSessions(); }

  // Appends a connected session. Connection is marked through the UDP socket
  // field for both lists: ResetSession would close a TCP descriptor.
  static ClientSession& Add(bool tcpList, const std::string& guid, const std::string& name, const std::string& address,
                            uint32_t udpActive = 0, int64_t lastActivity = 0) {
    auto s = std::make_unique<ClientSession>();
    s->guid = guid;
    s->name = name;
    s->address = address;
    s->udpActive = udpActive;
    s->lastActivityUs = lastActivity;
    s->udpSocket = 1000;  // connected; not a descriptor the test owns
    MutexLock lock(g_sessionMutex);
    auto& list = tcpList ? g_sessions.tcp : g_sessions.udp;
    list.push_back(std::move(s));
    // The reference stays valid after later Adds because the list holds unique_ptrs: growing the
    // vector moves pointers, not sessions.
    return *list.back();
  }

  // Returns "needed|buffer"; a size of 0 passes nullptr, which asks only for the size.
  static std::string All(int size) {
    std::string buf(static_cast<size_t>(std::max(size, 0)), '#');
    const int needed = GetAllDeviceGuid(size > 0 ? buf.data() : nullptr, size);
    return std::to_string(needed) + "|" + buf;
  }
};

TEST_F(DevicesTest, NoSessions) {
  // An empty list still needs 1 byte, its final NUL, and only that first byte is written.
  EXPECT_EQ(All(10), std::string("1|") + std::string(1, '\0') + std::string(9, '#'));
  EXPECT_EQ(GetAllDeviceGuid(nullptr, 0), 1);
  EXPECT_TRUE(IsDisconnected("x"));
  EXPECT_TRUE(IsDisconnected(nullptr));
  EXPECT_FALSE(IsBanned(nullptr));
  EXPECT_FALSE(IsBanned("x"));
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(GetDeviceName("unknown", buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(GetDeviceName(nullptr, nullptr, 0), 1);
}

// Only "ab" and "cde" are listed, each NUL-terminated, plus a final NUL: 3 + 4 + 1 = 8. With 6 or
// 7 bytes "cde\0" does not fit whole, so the buffer ends after "ab\0" with the final NUL and the
// rest untouched; partial GUIDs are never written.
TEST_F(DevicesTest, GuidListSizesAndTruncation) {
  Add(true, "ab", "A", "10.0.0.2");
  Add(false, "cde", "C", "10.0.0.3", 1);
  Add(false, "ab", "A", "10.0.0.2", 1);  // same headset over UDP too: listed once
  Add(true, "", "anon", "10.0.0.9");     // no GUID yet: not listed
  const std::string nul(1, '\0');
  const struct {
    int size;
    std::string expected;
  } cases[] = {
      {0, "8|"},
      {1, "8|" + nul},
      {6, "8|ab" + nul + nul + "##"},
      {7, "8|ab" + nul + nul + "###"},
      {8, "8|ab" + nul + "cde" + nul + nul},
      {9, "8|ab" + nul + "cde" + nul + nul + "#"},
  };
  for (const auto& c : cases) EXPECT_EQ(All(c.size), c.expected) << c.size;
}

// Among TCP sessions the later activity (200 over 100) wins, but a UDP session wins even with
// older activity (50). The result reads "name IP:address" and the return value counts its NUL.
TEST_F(DevicesTest, LookupPrefersUdpThenLaterActivity) {
  Add(true, "g", "tcp-old", "1.1.1.1", 0, 100);
  Add(true, "g", "tcp-new", "1.1.1.2", 0, 200);
  char buf[64];
  GetDeviceName("g", buf, sizeof buf);
  EXPECT_STREQ(buf, "tcp-new IP:1.1.1.2");
  Add(false, "g", "udp", "1.1.1.3", 1, 50);
  EXPECT_EQ(GetDeviceName("g", buf, sizeof buf), static_cast<int>(std::strlen("udp IP:1.1.1.3")) + 1);
  EXPECT_STREQ(buf, "udp IP:1.1.1.3");
  EXPECT_FALSE(IsDisconnected("g"));
  EXPECT_TRUE(IsDisconnected(""));
}

TEST_F(DevicesTest, DisconnectedSessionsDoNotCount) {
  ClientSession& s = Add(true, "gone", "G", "1.2.3.4");
  {
    MutexLock lock(g_sessionMutex);
    // A UDP socket of -1 marks the session disconnected; it is changed under the same lock Add
    // takes.
    s.udpSocket = -1;
  }
  EXPECT_TRUE(IsDisconnected("gone"));
  // Only the final NUL is counted, so disconnected sessions are not listed.
  EXPECT_EQ(GetAllDeviceGuid(nullptr, 0), 1);
}

// The ban marks both the TCP and the UDP session of "h" and leaves "k" alone; a null GUID bans
// nothing.
TEST_F(DevicesTest, BanMarksEveryLiveSessionOfTheDevice) {
  ClientSession& t = Add(true, "h", "H", "1.1.1.1");
  ClientSession& u = Add(false, "h", "H", "1.1.1.1", 1);
  ClientSession& other = Add(false, "k", "K", "1.1.1.5", 1);
  BanDevice("h", true);
  EXPECT_TRUE(IsBanned("h"));
  EXPECT_NE(t.banned.load(), 0u);
  EXPECT_NE(u.banned.load(), 0u);
  EXPECT_EQ(other.banned.load(), 0u);
  BanDevice("h", false);
  EXPECT_FALSE(IsBanned("h"));
  BanDevice(nullptr, true);
  EXPECT_FALSE(IsBanned("k"));
}

// A ban given while no session has that GUID is not remembered for sessions that arrive later.
TEST_F(DevicesTest, BanOfUnknownDeviceDoesNotStick) {
  BanDevice("later", true);
  Add(true, "later", "L", "1.1.1.1");
  EXPECT_FALSE(IsBanned("later"));
}

// An empty GUID matches sessions that have not sent one yet.
TEST_F(DevicesTest, EmptyGuidBanMatchesSessionsWithoutGuid) {
  ClientSession& anon = Add(true, "", "A", "1.1.1.1");
  BanDevice("", true);
  EXPECT_NE(anon.banned.load(), 0u);
}

}  // namespace
}  // namespace morvane
