/*
 * Tests LinkEngine with three kinds of backend: one that counts password checks, a bridge path
 * that cannot be loaded, and a fake bridge library. The tests check that the local password policy
 * runs before the backend is asked, that a failed load leaves two log lines and the mock in use,
 * and that shutdown reaches the bridge's uninit once even when the engine is destroyed afterwards.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_link/engine.h"
#include "fake_bridge_handle.h"
#include "log_capture.h"

namespace app_link {
namespace {

using test_support::FakeBridge;
using test_support::log_lines;

// Answers password checks as told and counts them; nothing else is used.
class RecordingBackend final : public LinkBackend {
 public:
  explicit RecordingBackend(bool allows) : allows_(allows) {}

  int password_checks = 0;

  LinkStatus status() override { return {}; }
  Result<LinkStatus> apply_settings(const AppSettings&) override { return LinkStatus{}; }
  LinkRuntimeSettings runtime_settings() override { return {}; }
  bool password_allowed_for_remote(const std::string&) override {
    ++password_checks;
    return allows_;
  }
  Result<std::int32_t> add_file_folder_resource(const std::string&) override { return 0; }
  Result<std::int32_t> add_http_resource(const std::string&) override { return 0; }
  Status refresh_resource(std::int32_t) override { return {}; }
  Status remove_resource(std::int32_t) override { return {}; }
  Result<std::vector<DeviceInfo>> devices() override { return std::vector<DeviceInfo>{}; }
  Status set_device_enabled(const std::string&, bool) override { return {}; }
  bool router_supporting_ipv6() override { return false; }
  void shutdown() override {}

 private:
  bool allows_;
};

// short1A has 7 characters and onlysmallletters has a single class, so both fail locally with 0
// backend checks; Abcdefg1 has 8 characters and three classes, so the backend's answer decides the
// result.
TEST(LinkEngine, PasswordFailingThePolicyNeverReachesTheBackend) {
  struct Case {
    const char* password;
    bool backend_allows;
    bool allowed;
    int backend_checks;
  } cases[] = {
      {"short1A", true, false, 0},
      {"onlysmallletters", true, false, 0},
      {"Abcdefg1", true, true, 1},
      {"Abcdefg1", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto backend = std::make_shared<RecordingBackend>(c.backend_allows);
    const LinkEngine engine(backend);
    EXPECT_EQ(engine.password_allowed_for_remote(c.password), c.allowed);
    EXPECT_EQ(backend->password_checks, c.backend_checks);
  }
}

TEST(LinkEngine, FallsBackToMockWhenTheBridgeCannotBeLoaded) {
  const std::string path = ::testing::TempDir() + "no-such-dir/libmorvane_bridge.so";
  // The last argument 1 overwrites any earlier value, so LinuxBackend::load reads this path and
  // dlopen fails on it.
  setenv("MORVANE_BRIDGE_PATH", path.c_str(), 1);
  test_support::clear_logs();

  const LinkEngine engine = LinkEngine::create(AppSettings{});

  const auto lines = log_lines();
  // The two lines are the loading line from LinuxBackend::load and the engine's warning, whose
  // tail carries the dynamic loader's own text after the context.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO app_link::linux loading Linux Morvane bridge: " + path);
  const std::string warning = "WARN app_link load linux morvane backend failed: load " + path + " failed: ";
  EXPECT_EQ(lines[1].substr(0, warning.size()), warning);
  EXPECT_GT(lines[1].size(), warning.size()) << "the loader's message is missing";
  EXPECT_EQ(engine.status().backend, "mock");
}

TEST(LinkEngine, UsesTheBridgeWhenItLoads) {
  FakeBridge fake(FAKE_BRIDGE_PATH);
  ASSERT_TRUE(fake.ready());
  test_support::clear_logs();
  {
    const LinkEngine engine = LinkEngine::create(AppSettings{});
    EXPECT_EQ(log_lines().back(), "INFO app_link linux morvane backend loaded");
    EXPECT_EQ(engine.status().backend, "morvane-linux");
    engine.shutdown();
    // The check after the scope shows that the destructor's shutdown finds the SDK already marked
    // inactive and does not call uninit a second time.
    EXPECT_EQ(fake->uninit_calls, 1);
  }
  EXPECT_EQ(fake->uninit_calls, 1);
}

}  // namespace
}  // namespace app_link
