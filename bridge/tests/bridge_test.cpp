// The C bridge over the real SDK, inside the private network of the SDK's
// netns_main.cpp. Each test runs in a fresh temporary working directory.
#include "morvane/morvane_bridge.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "settings.h"  // the SDK's log function
#include "support/temp_dir.h"

namespace {

std::mutex g_linesMutex;
std::vector<std::pair<int, std::string>> g_lines;

void Collect(int level, const char* message) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.emplace_back(level, message);
}

size_t Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  return static_cast<size_t>(std::count_if(g_lines.begin(), g_lines.end(), [&](auto& l) { return l.second == text; }));
}

int LevelOf(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  for (auto& l : g_lines) {
    if (l.second == text) return l.first;
  }
  return 0;
}

const char* const kThreadNames[] = {"Morvane UDP communication thread", "Morvane TCP communication thread",
                                    "Morvane resource scan thread", "Morvane video read thread"};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_linesMutex);
      g_lines.clear();
    }
    morvane_bridge_set_log_callback(Collect);
  }
  void TearDown() override {
    morvane_bridge_uninit();
    morvane_bridge_set_log_callback(nullptr);
  }
  morvane::testing::ScopedTempCwd dir_;
};

TEST_F(BridgeTest, InitUninitInitAgain) {
  ASSERT_TRUE(morvane_bridge_init("NAS", "", false));
  EXPECT_EQ(Count("Morvane worker threads launched: UDP, TCP, resource scan, video read"), 1u);
  EXPECT_EQ(Count("Morvane bridge initialization completed"), 1u);
  for (const char* name : kThreadNames) {
    const std::string started = std::string(name) + " started";
    bool seen = false;
    for (int i = 0; i < 10000 && !seen; ++i) {
      seen = Count(started) == 1;
      if (!seen) ::usleep(1000);
    }
    EXPECT_TRUE(seen) << started;
  }
  // A second init while initialised does nothing.
  EXPECT_TRUE(morvane_bridge_init("NAS", "", false));
  EXPECT_EQ(LevelOf("Morvane bridge initialization skipped: already initialized"), kLogWarn);
  EXPECT_EQ(Count("calling InitMorvane with TCP 20330, UDP 20331, client 16008"), 1u);

  morvane_bridge_uninit();
  for (const char* name : kThreadNames) EXPECT_EQ(Count(std::string(name) + " exited"), 1u) << name;
  EXPECT_EQ(Count("all Morvane worker threads stopped"), 1u);
  EXPECT_EQ(Count("Morvane bridge shutdown completed"), 1u);

  ASSERT_TRUE(morvane_bridge_init(nullptr, nullptr, true));
  EXPECT_EQ(Count("Morvane bridge initialization completed"), 2u);
  morvane_bridge_uninit();
  for (const char* name : kThreadNames) EXPECT_EQ(Count(std::string(name) + " exited"), 2u) << name;
}

// The SDK's log output points into the bridge only while the bridge runs it:
// after uninit, or an init that failed, a host may unload the bridge while
// the SDK stays mapped (its relay name resolver may still be running), and
// a line the SDK logs then must not call into unmapped code. This binary
// holds the SDK's code itself (the bridge binds to it), so the SDK's own
// log function shows where its lines go.
TEST_F(BridgeTest, TheSdkLogsIntoTheBridgeOnlyWhileInitialised) {
  ASSERT_TRUE(morvane_bridge_init("NAS", "", false));
  EXPECT_TRUE(morvane::MorvaneLog("line while running"));
  EXPECT_EQ(Count("line while running"), 1u);
  morvane_bridge_uninit();
  EXPECT_FALSE(morvane::MorvaneLog("line after uninit"));
  EXPECT_EQ(Count("line after uninit"), 0u);

  // An init that fails: every TCP bind of the SDK's port is refused (a
  // listener of ours holds it on every address), so no socket pair is usable.
  int holders[2];
  for (int i = 0; i < 2; ++i) {
    const int family = i == 0 ? AF_INET : AF_INET6;
    holders[i] = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holders[i], 0);
    sockaddr_storage address{};
    socklen_t size;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(20330);
      size = sizeof *v4;
    } else {
      const int only = 1;
      ::setsockopt(holders[i], IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(20330);
      size = sizeof *v6;
    }
    ASSERT_EQ(::bind(holders[i], reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holders[i], 1), 0);
  }
  EXPECT_FALSE(morvane_bridge_init("NAS", "", false));
  EXPECT_EQ(LevelOf("InitMorvane returned false"), kLogError);
  EXPECT_FALSE(morvane::MorvaneLog("line after a failed init"));
  EXPECT_EQ(Count("line after a failed init"), 0u);
  for (int fd : holders) ::close(fd);
}

TEST_F(BridgeTest, UninitWithoutInitOnlyWarns) {
  morvane_bridge_uninit();
  EXPECT_EQ(LevelOf("Morvane bridge shutdown skipped: not initialized"), kLogWarn);
  EXPECT_EQ(Count("calling UninitMorvane"), 0u);
}

TEST_F(BridgeTest, WithoutCallbackLinesGoToStandardError) {
  morvane_bridge_set_log_callback(nullptr);
  ::testing::internal::CaptureStderr();
  morvane_bridge_uninit();
  morvane_bridge_refresh_resource(-7);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[morvane-bridge] Morvane bridge shutdown skipped: not initialized\n"
            "[morvane-bridge] RefreshResource requested for resource id=-7\n"
            "[morvane-bridge] RefreshResource call returned\n");
}

TEST_F(BridgeTest, ResourceCallsLogTheirResults) {
  const int id = morvane_bridge_add_http_resource("http://nas/film.mp4");
  EXPECT_GE(id, 0);
  EXPECT_EQ(LevelOf("AddHttpResource requested: http://nas/film.mp4"), kLogInfo);
  EXPECT_EQ(LevelOf("AddHttpResource returned resource id=" + std::to_string(id)), kLogInfo);
  EXPECT_EQ(morvane_bridge_add_file_folder_resource(nullptr), -1);
  EXPECT_EQ(LevelOf("AddFileFolderResource requested: "), kLogInfo);
  EXPECT_EQ(LevelOf("AddFileFolderResource returned resource id=-1"), kLogError);
  morvane_bridge_remove_resource(id);
  EXPECT_EQ(Count("RemoveResource requested for resource id=" + std::to_string(id)), 1u);
  EXPECT_EQ(Count("RemoveResource call returned"), 1u);
}

TEST_F(BridgeTest, ServerIdBufferRule) {
  EXPECT_EQ(morvane_bridge_get_server_id(nullptr, 0), 16);
  char buf[20];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(morvane_bridge_get_server_id(buf, 0), 16);
  EXPECT_EQ(morvane_bridge_get_server_id(buf, -1), 16);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(morvane_bridge_get_server_id(buf, 1), 16);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(morvane_bridge_get_server_id(buf, 16), 16);
  EXPECT_EQ(std::string(buf, 16), std::string(16, '\0'));  // no server ID assigned
  EXPECT_EQ(buf[16], '#');
}

TEST_F(BridgeTest, SettingsForwardWithNullAndSmallBuffers) {
  morvane_bridge_set_self_name("Den");
  morvane_bridge_set_self_name(nullptr);  // forwarded as empty: ignored
  char buf[8];
  EXPECT_EQ(morvane_bridge_get_self_name(nullptr, 0), 4);
  EXPECT_EQ(morvane_bridge_get_self_name(buf, 1), 4);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(morvane_bridge_get_self_name(buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "Den");
  morvane_bridge_set_password(nullptr);  // forwarded as empty: clears
  EXPECT_EQ(morvane_bridge_get_password(nullptr, 0), 1);
  EXPECT_FALSE(morvane_bridge_set_remote_link_enabled(false) && morvane_bridge_set_remote_link_enabled(true));
  morvane_bridge_set_password("Abcdef12");
  EXPECT_TRUE(morvane_bridge_set_remote_link_enabled(true));
  EXPECT_TRUE(morvane_bridge_is_remote_link_enabled());
  EXPECT_FALSE(morvane_bridge_is_password_allowed_for_remote_link(nullptr));
  morvane_bridge_set_modifiable_from_vr(false);
  EXPECT_FALSE(morvane_bridge_is_modifiable_from_vr());
  EXPECT_FALSE(morvane_bridge_is_router_supporting_ipv6());
}

TEST_F(BridgeTest, DeviceCallsWithoutDevices) {
  char buf[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(morvane_bridge_get_all_device_guid(buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(morvane_bridge_get_all_device_guid(nullptr, 0), 1);
  EXPECT_EQ(morvane_bridge_get_device_name(nullptr, nullptr, 0), 1);
  EXPECT_TRUE(morvane_bridge_is_disconnected(nullptr));
  EXPECT_FALSE(morvane_bridge_is_banned(nullptr));
  morvane_bridge_ban_device(nullptr, true);
}

}  // namespace

namespace {

// Polls the scan status of `id` until `done` holds (10 s at most).
template <typename Done>
bool WaitForScan(int id, morvane_scan_status& status, Done done) {
  for (int i = 0; i < 10000; ++i) {
    if (morvane_bridge_get_scan_status(id, &status) && done(status)) return true;
    ::usleep(1000);
  }
  return false;
}

}  // namespace

// The scan's view of a shared folder: built with its counts, from the cache
// after a restart, and nothing for ids that are not file or folder resources.
TEST_F(BridgeTest, ScanStatusOfASharedFolder) {
  const std::string shared = dir_.path() + "/shared";
  for (const char* folder : {"", "/films", "/films/old", "/empty"})
    ASSERT_EQ(::mkdir((shared + folder).c_str(), 0755), 0);
  for (const char* file : {"/a.mkv", "/films/b.mp4", "/films/old/c.mp4", "/films/notes.txt"}) {
    FILE* f = std::fopen((shared + file).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
  }
  morvane_scan_status status{};
  EXPECT_FALSE(morvane_bridge_get_scan_status(1, nullptr));
  morvane_link_stats stats{};
  EXPECT_FALSE(morvane_bridge_get_link_stats(nullptr));

  ASSERT_TRUE(morvane_bridge_init("NAS", "", false));
  const int id = morvane_bridge_add_file_folder_resource(shared.c_str());
  ASSERT_GE(id, 0);
  ASSERT_TRUE(WaitForScan(id, status, [](const morvane_scan_status& s) { return s.scans >= 1; }));
  // The empty folder holds no video, so the listing leaves it out.
  EXPECT_EQ(status.state, 2);
  EXPECT_EQ(status.folders, 2);
  EXPECT_EQ(status.videos, 3);
  EXPECT_GE(status.last_scan_micros, 0);

  // The pass that built the listing is counted once it has published it.
  bool counted = false;
  for (int i = 0; i < 10000 && !counted; ++i) {
    ASSERT_TRUE(morvane_bridge_get_link_stats(&stats));
    counted = stats.scan_passes >= 1;
    if (!counted) ::usleep(1000);
  }
  EXPECT_TRUE(counted);
  EXPECT_EQ(stats.tcp_headsets, 0);
  EXPECT_EQ(stats.udp_headsets, 0);

  const int http = morvane_bridge_add_http_resource("http://nas/film.mp4");
  EXPECT_FALSE(morvane_bridge_get_scan_status(http, &status));
  morvane_bridge_remove_resource(id);
  EXPECT_FALSE(morvane_bridge_get_scan_status(id, &status));

  // After a restart the unchanged folder comes from its cache file.
  morvane_bridge_uninit();
  ASSERT_TRUE(morvane_bridge_init("NAS", "", false));
  const int again = morvane_bridge_add_file_folder_resource(shared.c_str());
  ASSERT_TRUE(WaitForScan(again, status, [](const morvane_scan_status& s) { return s.scans >= 1; }));
  EXPECT_EQ(status.state, 4);
  EXPECT_EQ(status.videos, 3);
}
