// The remote link through the running workers, inside the private network of
// netns_main.cpp: a relay scripted by the test on 10.77.0.2 (TCP link, UDP
// registration, probe ports) and the SDK on the same LAN.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "data_folder.h"
#include "morvane/morvane.h"
#include "net/protocol.h"
#include "net/relay_lists.h"
#include "net/relay_messages.h"
#include "settings.h"
#include "support/poll_for.h"
#include "support/relay_wire.h"
#include "support/running_sdk.h"

namespace morvane {
namespace {

using testing::Bytes;
using testing::CodeOf;
using testing::Frame;
using testing::PollFor;
using testing::PutU32;
constexpr const char* kRelayAddress = "10.77.0.2";
constexpr int kRelayTcpPort = 27524;
constexpr int kRelayUdpPort = 27528;
constexpr int kProbeBase = 27532;

SockAddr Address(const char* text, int port) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return MakeSockAddr4(a, port);
}

int Bound(int type, const char* address, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const SockAddr a = Address(address, port);
  EXPECT_EQ(::bind(fd, &a.sa, SockAddrLength(a)), 0) << address << ":" << port;
  if (type == SOCK_STREAM) ::listen(fd, 8);
  return fd;
}

std::string FileBytes(const std::string& path) { return testing::ReadFileBytes(path); }

std::mutex g_logMutex;
std::vector<std::string> g_log;
void CaptureLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(line);
}
size_t LogCount(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return static_cast<size_t>(std::count_if(g_log.begin(), g_log.end(),
                                           [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// A relay scripted by the test.
struct ScriptedRelay {
  ScriptedRelay() {
    tcp = Bound(SOCK_STREAM, kRelayAddress, kRelayTcpPort);
    udp = Bound(SOCK_DGRAM, kRelayAddress, kRelayUdpPort);
    for (int j = 0; j < 6; ++j) probes.push_back(Bound(SOCK_DGRAM, kRelayAddress, kProbeBase + j));
  }
  ~ScriptedRelay() {
    for (int fd : probes) ::close(fd);
    if (link != -1) ::close(link);
    ::close(tcp);
    ::close(udp);
  }

  // The next datagram (unwrapped) and where it came from; `wait`: for up to
  // 10 s, else only what is there.
  bool NextDatagram(int fd, Bytes& frame, SockAddr* from = nullptr, bool wait = true) {
    auto once = [&] {
      Bytes b(4096);
      SockAddr source{};
      socklen_t length = sizeof source;
      const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, &source.sa, &length);
      if (n < 20) return false;
      b.resize(static_cast<size_t>(n));
      frame = testing::UnwrapFromServer(b);
      if (from != nullptr) *from = source;
      return true;
    };
    return wait ? PollFor(once) : once();
  }
  bool NextRegister(Bytes& frame, SockAddr& from) {
    return PollFor([&] { return NextDatagram(udp, frame, &from) && CodeOf(frame) == g_iUdp_S2R_Register; });
  }
  void Answer(const SockAddr& to, uint32_t code, const Bytes& payload) {
    const Bytes d = WrapRelayDatagram(Frame(code, payload), kRelayReceiveKey);
    ::sendto(udp, d.data(), d.size(), 0, &to.sa, SockAddrLength(to));
  }

  bool AcceptLink() {
    return PollFor([&] {
      link = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      return link != -1;
    });
  }
  // Reads the link until a frame of `code` arrived; its payload. A link the
  // server closed (it does so when its addresses change) is replaced by the
  // next one it opens.
  bool ReadFrame(uint32_t code, Bytes& payload) {
    return PollFor([&] {
      uint8_t buffer[4096];
      const ssize_t n = ::recv(link, buffer, sizeof buffer, 0);
      if (n > 0) stream.insert(stream.end(), buffer, buffer + n);
      if (n == 0) {
        if (const int next = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); next != -1) {
          ::close(link);
          link = next;
          stream.clear();
        }
      }
      while (stream.size() >= 8) {
        uint32_t c = 0, length = 0;
        std::memcpy(&c, stream.data(), 4);
        std::memcpy(&length, stream.data() + 4, 4);
        if (stream.size() < 8 + length) break;
        Bytes p(stream.begin() + 8, stream.begin() + 8 + length);
        stream.erase(stream.begin(), stream.begin() + 8 + length);
        if (c == code) {
          payload = std::move(p);
          return true;
        }
      }
      return false;
    });
  }
  void Send(const Bytes& b) { ::send(link, b.data(), b.size(), MSG_NOSIGNAL); }

  int tcp = -1, udp = -1, link = -1;
  std::vector<int> probes;
  Bytes stream;
};

class RemoteLinkTest : public testing::RunningSdk {
 protected:
  void SetUp() override {
    ::setenv(kRelayAddrsEnv, kRelayAddress, 1);
    ::setenv(kRelayHostsEnv, "", 1);
    g_netParams.relayTcpPort.store(kRelayTcpPort);
    g_netParams.relayUdpPort.store(kRelayUdpPort);
    g_netParams.relayProbeBasePort.store(kProbeBase);
    SetLogOut(CaptureLog);
  }
  void TearDown() override {
    RunningSdk::TearDown();
    SetLogOut(nullptr);
    ::unsetenv(kRelayAddrsEnv);
    ::unsetenv(kRelayHostsEnv);
    g_netParams.relayTcpPort.store(25524);
    g_netParams.relayUdpPort.store(25528);
    g_netParams.relayProbeBasePort.store(25532);
  }

  void StartWithRemoteOn() {
    Start({26330, 26331, 27008}, "Abcdef12", kTcp | kUdp);
    ASSERT_TRUE(SetRemoteLinkEnabled(true));
  }

  static std::string ConfirmedId() {
    char buf[16] = {};
    GetServerID(buf, 16);
    return std::string(buf, strnlen(buf, 16));
  }
};

TEST_F(RemoteLinkTest, ARelayAssignsAnIdThatIsSavedReportedAndRejectedAgain) {
  ScriptedRelay relay;
  StartWithRemoteOn();

  // The link opens with the announce; the registration carries our UUID.
  ASSERT_TRUE(relay.AcceptLink());
  Bytes payload;
  ASSERT_TRUE(relay.ReadFrame(g_iTcp_S2R_Announce, payload));
  Bytes reg;
  SockAddr server{};
  ASSERT_TRUE(relay.NextRegister(reg, server));
  const std::string uuid = FileBytes(g_dataPaths.uuid);
  ASSERT_EQ(uuid.size(), 16u);
  EXPECT_EQ(std::string(reg.begin() + 12, reg.begin() + 28), uuid);
  EXPECT_EQ(reg[28], 0);  // no ID yet

  // An assigned ID is adopted, saved and reported over TCP.
  Bytes assign(uuid.begin(), uuid.end());
  const char id[16] = "TEST1234";
  assign.insert(assign.end(), id, id + 16);
  relay.Answer(server, g_iUdp_R2S_AssignId, assign);
  ASSERT_TRUE(PollFor([] { return ConfirmedId() == "TEST1234"; }));
  EXPECT_EQ(FileBytes(g_dataPaths.serverId).size(), 32u);
  ASSERT_TRUE(relay.ReadFrame(g_iTcp_S2R_ServerId, payload));
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 8), "TEST1234");

  // Four port probes follow the answer.
  Bytes probe;
  ASSERT_TRUE(PollFor([&] {
    // Registration starts over when a relay link comes up after the first
    // answer; the relay answers again, as a real one does.
    Bytes again;
    SockAddr from{};
    if (relay.NextDatagram(relay.udp, again, &from, false) && CodeOf(again) == g_iUdp_S2R_Register) {
      relay.Answer(from, g_iUdp_R2S_RegisterOk, assign);
    }
    return relay.NextDatagram(relay.probes[0], probe, nullptr, false);
  }));
  EXPECT_EQ(CodeOf(probe), g_iUdp_S2R_PortProbe);

  // Relay tables are kept; targets get the LAN announce.
  Bytes table;
  PutU32(table, 1);
  Bytes entry(128, 0);
  std::memcpy(entry.data(), "10.77.0.9", 9);
  table.insert(table.end(), entry.begin(), entry.end());
  PutU32(table, 0);
  relay.Send(Frame(g_iTcp_R2S_RelayTable, table));
  ASSERT_TRUE(PollFor([] { return FileBytes(g_dataPaths.netTable4).size() == 128; }));
  EXPECT_STREQ(FileBytes(g_dataPaths.netTable4).c_str(), "10.77.0.9");

  const int target = Bound(SOCK_DGRAM, kRelayAddress, 0);
  SockAddr targetAddress{};
  socklen_t length = sizeof targetAddress;
  ::getsockname(target, &targetAddress.sa, &length);
  Bytes targets;
  PutU32(targets, kTagRelayTargets);
  PutU32(targets, 1);
  targets.insert(targets.end(), reinterpret_cast<uint8_t*>(&targetAddress.v4.sin_addr),
                 reinterpret_cast<uint8_t*>(&targetAddress.v4.sin_addr) + 4);
  targets.insert(targets.end(), reinterpret_cast<uint8_t*>(&targetAddress.v4.sin_port),
                 reinterpret_cast<uint8_t*>(&targetAddress.v4.sin_port) + 2);
  PutU32(targets, 0);
  for (size_t i = 0; i < targets.size(); ++i) targets[i] ^= kRelayTargetsKey[i % 16];
  relay.Send(Frame(g_iTcp_R2S_Targets, targets));
  EXPECT_TRUE(PollFor([&] {
    uint8_t b[2048];
    const ssize_t n = ::recv(target, b, sizeof b, 0);
    uint32_t code = 0;
    if (n >= 8) std::memcpy(&code, b, 4);
    return code == g_iUdp_S2C_Announce;
  }));
  ::close(target);

  // The relays reject the ID: a new UUID registers without one.
  relay.Answer(server, g_iUdp_R2S_IdRejected, assign);
  ASSERT_TRUE(PollFor([] { return ConfirmedId().empty(); }));
  EXPECT_FALSE(testing::FileExists(g_dataPaths.serverId));
  const std::string fresh = FileBytes(g_dataPaths.uuid);
  EXPECT_NE(fresh, uuid);
  ASSERT_TRUE(PollFor(
      [&] { return relay.NextRegister(reg, server) && std::string(reg.begin() + 12, reg.begin() + 28) == fresh; }));
}

TEST_F(RemoteLinkTest, NothingGoesToARelayBeforeTheHostAppliedItsSettings) {
  ScriptedRelay relay;
  Start({26340, 26341, 27018}, "Abcdef12", kTcp | kUdp);
  ::sleep(3);  // a registration would be out within the first pass
  uint8_t b[2048];
  EXPECT_EQ(::recv(relay.udp, b, sizeof b, 0), -1);
  EXPECT_EQ(::accept4(relay.tcp, nullptr, nullptr, SOCK_CLOEXEC), -1);
  // The host's choice, off: from then on the relays hear from the server.
  ASSERT_TRUE(SetRemoteLinkEnabled(false));
  EXPECT_TRUE(relay.AcceptLink());
}

TEST_F(RemoteLinkTest, SilentRelaysMakeTheSocketsOpenAgainOnce) {
  // Nothing listens at the relay's ports.
  StartWithRemoteOn();
  ASSERT_TRUE(PollFor([] { return LogCount("opening the UDP sockets again") == 1; }, 20));
  ::sleep(7);
  EXPECT_EQ(LogCount("opening the UDP sockets again"), 1u);
}

}  // namespace
}  // namespace morvane
