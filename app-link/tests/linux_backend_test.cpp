// LinuxBackend against the fake bridge libraries, loaded with the real
// dynamic loader. Every test holds a FakeBridge, which also checks at the end
// that the backend unloaded the library again.
#include "app_link/linux_backend.h"

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_bridge_handle.h"
#include "log_capture.h"

namespace app_link {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using test_support::FakeBridge;
using test_support::log_lines;
using Lines = std::vector<std::string>;

// Expected status messages, one when the backend is loaded but the SDK reports the remote link
// off, one when it reports it on; the status test and the sparse-build test compare whole
// LinkStatus values built from them.
constexpr std::string_view kLoadedMessage = "真实 morvane 后端已加载";
constexpr std::string_view kRemoteOnMessage = "远程连接已开启";

// The fourth AppSettings field is always false here, yet the failed-load case with a missing
// export still journals set_modifiable_from_vr(1), so that call's argument does not come from this
// field.
AppSettings settings_with(std::string self_name, std::string password, bool remote_enabled = false) {
  return AppSettings{std::move(self_name), std::move(password), remote_enabled, false};
}

// Loads the bridge that MORVANE_BRIDGE_PATH names; null (and a test failure)
// when that fails.
std::shared_ptr<LinuxBackend> load_backend(const AppSettings& settings = settings_with("Home NAS", "Secr3t-pass")) {
  // On failure this records a nonfatal failure with the whole error chain and returns null, so
  // each caller must still ASSERT_NE on the result before using it.
  auto loaded = LinuxBackend::load(settings);
  if (!loaded.ok()) {
    ADD_FAILURE() << "load failed: " << loaded.error().full_chain();
    return nullptr;
  }
  return std::move(loaded).value();
}

// Reduces any Result to its Status and drops the value, so the missing-export table can hold calls
// of different result types as one std::function<Status()>.
template <class T>
Status status_of(const Result<T>& result) {
  if (result.ok()) return {};
  return result.error();
}

// The whole field is zeroed before the copy, so the text always ends in a NUL and no tail of an
// earlier, longer value stays behind; the ASSERT_LT keeps room for that NUL, e.g. at most 31 bytes
// in the 32-byte server_id. A failed ASSERT returns only from this helper, not from the test.
void set_text(char* field, std::size_t size, std::string_view text) {
  ASSERT_LT(text.size(), size);
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
}

// The capture lives for the whole process, so each test starts by clearing it; log_lines() then
// shows only this test's lines.
class LinuxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::clear_logs(); }
};

TEST_F(LinuxBackendTest, LoadStartsTheSdkInOrderAndUninitialisesItExactlyOnce) {
  FakeBridge fake(FAKE_BRIDGE_PATH);
  ASSERT_TRUE(fake.ready());
  // Kept in a variable so the loop below can check that no log line contains the password.
  const std::string password = "Secr3t-pass";
  {
    auto backend = load_backend(AppSettings{"Home NAS", password, true, true});
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(log_lines(),
              (Lines{
                  "INFO app_link::linux loading Linux Morvane bridge: " + fake.path(),
                  "INFO app_link::linux Morvane bridge log callback registered",
                  "INFO app_link::linux requesting Morvane SDK and worker thread initialization",
                  "INFO app_link::bridge fake bridge: init",
                  "INFO app_link::linux Morvane SDK and worker thread initialization returned successfully",
                  "INFO app_link::linux Morvane settings modification from VR configured "
                  "modifiable_from_vr=true",
                  "INFO app_link::linux initial Morvane settings applied",
              }));
    EXPECT_STREQ(fake->journal,
                 "set_log_callback init set_modifiable_from_vr(1) set_self_name set_password "
                 "set_remote_link_enabled(1) ");
    EXPECT_STREQ(fake->init_self_name, "Home NAS");
    EXPECT_EQ(fake->init_password, password);
    EXPECT_TRUE(fake->init_deletable);
    EXPECT_STREQ(fake->self_name, "Home NAS");
    EXPECT_EQ(fake->password, password);
    EXPECT_TRUE(fake->remote_enabled);
    // Every log line emitted during load is searched for the password; the failure message names
    // the offending line.
    for (const auto& line : log_lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;

    test_support::clear_logs();
    {
      // Four threads call shutdown at once and the jthreads join at the end of this block; a fifth
      // call follows, yet uninit must run once and the shutdown lines appear only once.
      std::vector<std::jthread> callers;
      for (int i = 0; i < 4; ++i) callers.emplace_back([&backend] { backend->shutdown(); });
    }
    backend->shutdown();
    EXPECT_EQ(fake->uninit_calls, 1);
    EXPECT_EQ(log_lines(), (Lines{
                               "INFO app_link::linux requesting Morvane SDK shutdown",
                               "INFO app_link::bridge fake bridge: uninit",
                               "INFO app_link::linux Morvane SDK shutdown returned successfully",
                           }));
  }
  // After the backend is destroyed the count is still 1: destruction after an explicit shutdown
  // does not uninitialise again.
  EXPECT_EQ(fake->uninit_calls, 1);
}

TEST_F(LinuxBackendTest, DroppingAnActiveBackendShutsTheSdkDown) {
  FakeBridge fake(FAKE_BRIDGE_PATH);
  ASSERT_TRUE(fake.ready());
  auto backend = load_backend();
  ASSERT_NE(backend, nullptr);
  test_support::clear_logs();
  // Dropping the only shared_ptr destroys the backend, which must shut the SDK down by itself.
  backend.reset();
  EXPECT_EQ(fake->uninit_calls, 1);
  EXPECT_EQ(log_lines(), (Lines{
                             "INFO app_link::linux requesting Morvane SDK shutdown",
                             "INFO app_link::bridge fake bridge: uninit",
                             "INFO app_link::linux Morvane SDK shutdown returned successfully",
                         }));
}

// Each case must fail, keep the password out of the error chain, and undo only what it started:
// the NUL checks fail before init (journal holds only set_log_callback), while the missing remote
// switch is found after init, so the journal ends with uninit.
TEST_F(LinuxBackendTest, FailedLoadUndoesWhatItStarted) {
  const std::string loading = "INFO app_link::linux loading Linux Morvane bridge: ";
  const std::string registered = "INFO app_link::linux Morvane bridge log callback registered";
  const std::string requesting = "INFO app_link::linux requesting Morvane SDK and worker thread initialization";
  const std::string init_line = "INFO app_link::bridge fake bridge: init";
  struct Case {
    const char* why;
    const char* library;
    AppSettings settings;
    bool init_result;
    std::string error;  // part of the error's full chain
    std::string journal;
    Lines linux_lines;  // after the "loading" line
  } cases[] = {
      {"init returns false", FAKE_BRIDGE_PATH, settings_with("Home NAS", "Secr3t-pass"), false,
       "InitMorvane returned false", "set_log_callback init ", Lines{registered, requesting, init_line}},
      {"self name with a NUL byte", FAKE_BRIDGE_PATH, settings_with("Home\0NAS"s, "Secr3t-pass"), true,
       "self name contains a NUL byte", "set_log_callback ", Lines{registered}},
      {"password with a NUL byte", FAKE_BRIDGE_PATH, settings_with("Home NAS", "Secr3t\0pass"s), true,
       "password contains a NUL byte", "set_log_callback ", Lines{registered}},
      {"export missing after init", FAKE_BRIDGE_NO_REMOTE_SWITCH_PATH, settings_with("Home NAS", "Secr3t-pass"), true,
       "morvane_bridge_set_remote_link_enabled",
       "set_log_callback init set_modifiable_from_vr(1) set_self_name set_password uninit ",
       Lines{registered, requesting, init_line,
             "INFO app_link::linux Morvane SDK and worker thread initialization returned successfully",
             "INFO app_link::linux Morvane settings modification from VR configured modifiable_from_vr=true",
             "INFO app_link::linux requesting Morvane SDK shutdown", "INFO app_link::bridge fake bridge: uninit",
             "INFO app_link::linux Morvane SDK shutdown returned successfully"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    test_support::clear_logs();
    // A fresh FakeBridge per case resets the fake's state, and its destructor checks that the
    // failed load unloaded the library again.
    FakeBridge fake(c.library);
    ASSERT_TRUE(fake.ready());
    fake->init_result = c.init_result;

    // init_result is set before this call, since init is what it steers.
    auto loaded = LinuxBackend::load(c.settings);

    ASSERT_FALSE(loaded.ok());
    const std::string chain = loaded.error().full_chain();
    EXPECT_NE(chain.find(c.error), std::string::npos) << chain;
    // Only a fragment of the password is searched, so a partly quoted password would fail the test
    // too.
    EXPECT_EQ(chain.find("Secr3t"), std::string::npos) << chain;
    EXPECT_STREQ(fake->journal, c.journal.c_str());
    // The loading line carries the library path, so it is built from fake.path() and the case's
    // lines are appended to it.
    Lines expected{loading + fake.path()};
    expected.insert(expected.end(), c.linux_lines.begin(), c.linux_lines.end());
    EXPECT_EQ(log_lines(), expected);
  }
}

// The status reports what the SDK kept, not what was requested: with remote_switch_works false the
// enable request leaves the link off and the loaded message is shown; an empty server_id makes the
// getter fail, and the status then holds an empty id instead of failing.
TEST_F(LinuxBackendTest, StatusShowsTheRemoteSwitchAsTheSdkKeptIt) {
  struct Case {
    bool remote_switch_works;
    const char* server_id;
    LinkStatus status;
  } cases[] = {
      {true, "87654321", {true, "morvane-linux", std::string(kRemoteOnMessage), "87654321"}},
      {false, "87654321", {true, "morvane-linux", std::string(kLoadedMessage), "87654321"}},
      {true, "", {true, "morvane-linux", std::string(kRemoteOnMessage), ""}},
  };
  FakeBridge fake(FAKE_BRIDGE_PATH);
  ASSERT_TRUE(fake.ready());
  auto backend = load_backend();
  ASSERT_NE(backend, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.message + " / " + c.server_id);
    fake->remote_switch_works = c.remote_switch_works;
    set_text(fake->server_id, sizeof fake->server_id, c.server_id);
    // Every case asks for the remote link on, so the message depends only on the fake's steering.
    auto applied = backend->apply_settings(settings_with("Home NAS", "Secr3t-pass", true));
    ASSERT_TRUE(applied.ok()) << applied.error().full_chain();
    EXPECT_EQ(*applied, c.status);
    EXPECT_EQ(backend->status(), c.status);
  }
}

// Each case reads the name through one TextMode; any failure of the size query, of the fill, a
// missing NUL or invalid UTF-8 leaves only the name absent, while the password and the remote flag
// still read.
TEST_F(LinuxBackendTest, RuntimeSettingsReadStringsBySizeQuery) {
  struct Case {
    const char* why;
    fake_bridge::TextMode mode;
    std::string_view name;
    std::optional<std::string> read;
  } cases[] = {
      {"plain name", fake_bridge::TextMode::kNormal, "Living room", "Living room"},
      {"empty name", fake_bridge::TextMode::kNormal, "", ""},
      {"multi-byte name", fake_bridge::TextMode::kNormal, "客厅", "客厅"},
      {"invalid UTF-8", fake_bridge::TextMode::kNormal, "Living \xFF", std::nullopt},
      {"size query fails", fake_bridge::TextMode::kSizeQueryFails, "Living room", std::nullopt},
      {"fill fails", fake_bridge::TextMode::kFillFails, "Living room", std::nullopt},
      {"no terminating NUL", fake_bridge::TextMode::kNoTerminator, "Living room", std::nullopt},
  };
  FakeBridge fake(FAKE_BRIDGE_PATH);
  ASSERT_TRUE(fake.ready());
  auto backend = load_backend(settings_with("Home NAS", "Secr3t-pass", true));
  ASSERT_NE(backend, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fake->self_name_mode = c.mode;
    // The mode is set before the text; both only affect the next runtime_settings() call.
    set_text(fake->self_name, sizeof fake->self_name, c.name);
    // The expected fields are the self name, the password and the remote-enabled flag, in that
    // order.
    EXPECT_EQ(backend->runtime_settings(), (LinkRuntimeSettings{c.read, "Secr3t-pass", true}));
  }

  // The value may change between the size query and the fill (a headset
  // setting a new password): the fill then answers another size and holds
  // a cut-off copy, which must never be taken for the value.
  struct Change {
    const char* why;
    std::string_view before;
    std::string_view after;
    int flips;
    std::optional<std::string> read;
  } changes[] = {
      {"grows once", "Short-pw1", "A-much-longer-Passw0rd", 1, "A-much-longer-Passw0rd"},
      {"shrinks once", "A-much-longer-Passw0rd", "Short-pw1", 1, "Short-pw1"},
      {"changes twice", "Short-pw1", "A-much-longer-Passw0rd", 2, "Short-pw1"},
      {"never settles", "Short-pw1", "A-much-longer-Passw0rd", 1000, std::nullopt},
  };
  // password_flips counts size queries the fake follows with a change; the backend must retry
  // until a size query and its fill agree, and with 1000 changes it gives up and answers absent,
  // so its retries are bounded.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.why);
    set_text(fake->password, sizeof fake->password, c.before);
    set_text(fake->password_next, sizeof fake->password_next, c.after);
    fake->password_flips = c.flips;
    EXPECT_EQ(backend->runtime_settings().password, c.read);
    // Reset so a leftover count cannot alter the next case's first read.
    fake->password_flips = 0;
  }
}

// The list is a run of NUL-terminated GUIDs that ends at the first empty piece; a GUID that is not
// valid UTF-8 is skipped, a name that is not valid UTF-8 or unknown reads as empty, and a failed
// size query gives an empty list, not an error.
TEST_F(LinuxBackendTest, DevicesFollowTheGuidList) {
  struct Case {
    const char* why;
    std::string_view list;  // as the bridge hands it out, NULs included
    std::vector<DeviceInfo> devices;
  } cases[] = {
      {"two GUIDs and the final NUL", "a\0b\0\0"sv, {{"a", "Quest 3", true, false}, {"b", "", false, true}}},
      {"starts with NUL", "\0a\0\0"sv, {}},
      {"the first empty piece ends the list", "a\0\0b\0"sv, {{"a", "Quest 3", true, false}}},
      {"invalid UTF-8 GUID skipped", "a\0\xFF\0c\0\0"sv, {{"a", "Quest 3", true, false}, {"c", "Pico", true, true}}},
      {"unknown device: no name", "x\0\0"sv, {{"x", "", false, true}}},
      {"size query fails", ""sv, {}},
  };
  FakeBridge fake(FAKE_BRIDGE_PATH);
  ASSERT_TRUE(fake.ready());
  // The DeviceInfo flags come out inverted from these: "a" is not disconnected and banned, so it
  // is expected as {true, false}; the unknown "x" is expected as {false, true}, like a
  // disconnected, unbanned device.
  fake->devices[0] = {"a", "Quest 3", false, true};
  fake->devices[1] = {"b", "\xFF", true, false};  // its name is not valid UTF-8
  fake->devices[2] = {"c", "Pico", false, false};
  fake->device_count = 3;
  auto backend = load_backend();
  ASSERT_NE(backend, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Copies exactly the case's bytes, NULs included; guid_list is not cleared, so bytes of an
    // earlier, longer case remain, and only guid_list_size bounds what the backend may read.
    std::memcpy(fake->guid_list, c.list.data(), c.list.size());
    fake->guid_list_size = static_cast<int>(c.list.size());
    auto devices = backend->devices();
    ASSERT_TRUE(devices.ok()) << devices.error().full_chain();
    EXPECT_EQ(*devices, c.devices);
  }
}

// Each call must reach the bridge once with its arguments, as the journal at the end shows; plain
// queries such as the IPv6 one are not journaled.
TEST_F(LinuxBackendTest, ResourceAndDeviceCallsReachTheBridge) {
  FakeBridge fake(FAKE_BRIDGE_PATH);
  ASSERT_TRUE(fake.ready());
  auto backend = load_backend();
  ASSERT_NE(backend, nullptr);
  fake->journal[0] = '\0';

  // Both add functions return add_result, so 7 is the link id of each success and -1 turns each
  // into its own error.
  fake->add_result = 7;
  EXPECT_EQ(*backend->add_file_folder_resource("/shared/films"), 7);
  EXPECT_EQ(*backend->add_http_resource("http://nas.local/a"), 7);
  fake->add_result = -1;
  auto folder = backend->add_file_folder_resource("/shared/gone");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().full_chain(), "AddFileFolderResource failed");
  auto url = backend->add_http_resource("http://nas.local/gone");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().full_chain(), "AddHttpResource failed");
  EXPECT_TRUE(backend->refresh_resource(5).ok());
  EXPECT_TRUE(backend->remove_resource(6).ok());
  // Disabling a device bans it: enabled false is journaled as ban_device(a,1), true as
  // ban_device(a,0).
  EXPECT_TRUE(backend->set_device_enabled("a", false).ok());
  EXPECT_TRUE(backend->set_device_enabled("a", true).ok());
  fake->password_allowed = true;
  EXPECT_TRUE(backend->password_allowed_for_remote("Abcdefg1"));
  fake->password_allowed = false;
  EXPECT_FALSE(backend->password_allowed_for_remote("Abcdefg1"));
  // supports_ipv6 keeps its default of true from the reset in FakeBridge.
  EXPECT_TRUE(backend->router_supporting_ipv6());
  EXPECT_STREQ(fake->journal,
               "add_file_folder_resource(/shared/films) add_http_resource(http://nas.local/a) "
               "add_file_folder_resource(/shared/gone) add_http_resource(http://nas.local/gone) "
               "refresh_resource(5) remove_resource(6) ban_device(a,1) ban_device(a,0) "
               "is_password_allowed_for_remote_link is_password_allowed_for_remote_link ");

  // Text that would reach the bridge cut short at the NUL fails before any call.
  fake->journal[0] = '\0';
  // The answer is set to true, so a false result below can only come from the NUL check; the empty
  // journal proves none of these calls reached the bridge.
  fake->password_allowed = true;
  EXPECT_FALSE(backend->add_file_folder_resource("/shared/a\0b"s).ok());
  EXPECT_FALSE(backend->add_http_resource("http://a\0b"s).ok());
  EXPECT_FALSE(backend->set_device_enabled("a\0b"s, true).ok());
  EXPECT_FALSE(backend->password_allowed_for_remote("Abcdefg1\0x"s));
  EXPECT_FALSE(backend->apply_settings(settings_with("Home\0NAS"s, "Secr3t-pass")).ok());
  EXPECT_FALSE(backend->apply_settings(settings_with("Home NAS", "Secr3t\0pass"s)).ok());
  EXPECT_STREQ(fake->journal, "");
}

// Each of the bridge's scan states, its counts and "no first build yet";
// a state this server does not know, an id the bridge has no status for
// and a failed figures query are absent.
TEST_F(LinuxBackendTest, ScanStatusAndLinkFiguresComeFromTheBridge) {
  FakeBridge fake(FAKE_BRIDGE_PATH);
  ASSERT_TRUE(fake.ready());
  auto backend = load_backend();
  ASSERT_NE(backend, nullptr);

  // Only id 12 has a status; the folder, video and pass counts stay fixed while the state code
  // varies.
  fake->scan_id = 12;
  fake->scan_folders = 40;
  fake->scan_videos = 1234;
  fake->scan_count = 3;
  const struct {
    int code;
    std::optional<ScanState> state;
  } cases[] = {{0, ScanState::kWaiting},  {1, ScanState::kScanning}, {2, ScanState::kBuilt},
               {3, ScanState::kCutShort}, {4, ScanState::kCached},   {5, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fake->scan_state = c.code;
    fake->scan_micros = 1'520'000;
    const auto status = backend->scan_status(12);
    if (!c.state) {
      EXPECT_FALSE(status.has_value());
      continue;
    }
    EXPECT_EQ(status, (ScanStatus{*c.state, 40, 1234, 1'520'000, 3}));
  }
  fake->scan_state = 0;
  // A negative duration means no first build yet and reads as an absent duration, with the other
  // fields kept.
  fake->scan_micros = -1;
  EXPECT_EQ(backend->scan_status(12), (ScanStatus{ScanState::kWaiting, 40, 1234, std::nullopt, 3}));
  // 13 is not the fake's scan_id, so the bridge has no status for it.
  EXPECT_FALSE(backend->scan_status(13).has_value());

  fake->tcp_headsets = 2;
  fake->udp_headsets = 1;
  fake->video_bytes_sent = 5'000'000'000ULL;  // past 32 bits
  fake->scan_passes = 9;
  EXPECT_EQ(backend->link_stats(), (LinkStats{2, 1, 5'000'000'000ULL, 9}));
  // A failed figures query makes the whole figures answer absent.
  fake->stats_result = false;
  EXPECT_FALSE(backend->link_stats().has_value());
}

// The sparse library lacks many exports: the backend still loads, answers queries with a natural
// "no" as no, leaves getters absent, and fails the other calls with the loader's message naming
// the export.
TEST_F(LinuxBackendTest, MissingExportsFallBackOrFail) {
  FakeBridge fake(FAKE_BRIDGE_SPARSE_PATH);
  ASSERT_TRUE(fake.ready());
  set_text(fake->guid_list, sizeof fake->guid_list, "a");
  // set_text zeroed the field, so 3 bytes are "a", its NUL and the empty piece that ends the list;
  // the list therefore works, and devices() fails later, at the banned query.
  fake->guid_list_size = 3;
  auto backend = load_backend(settings_with("Home NAS", "Secr3t-pass", true));
  ASSERT_NE(backend, nullptr);

  // Queries with a natural "no" answer no; getters are absent.
  EXPECT_EQ(backend->status(), (LinkStatus{true, "morvane-linux", std::string(kLoadedMessage), ""}));
  // With the getters absent the name and password are absent and the remote flag reads false.
  EXPECT_EQ(backend->runtime_settings(), (LinkRuntimeSettings{std::nullopt, std::nullopt, false}));
  EXPECT_FALSE(backend->password_allowed_for_remote("Abcdefg1"));
  EXPECT_FALSE(backend->router_supporting_ipv6());
  // A bridge older than the scan status and link figures: both unknown.
  fake->scan_id = 1;
  EXPECT_FALSE(backend->scan_status(1).has_value());
  EXPECT_FALSE(backend->link_stats().has_value());

  // Everything else fails with the loader's message naming the export.
  struct Case {
    const char* export_name;
    std::function<Status()> call;
  } cases[] = {
      {"morvane_bridge_add_file_folder_resource", [&] { return status_of(backend->add_file_folder_resource("/a")); }},
      {"morvane_bridge_add_http_resource", [&] { return status_of(backend->add_http_resource("http://a")); }},
      {"morvane_bridge_refresh_resource", [&] { return backend->refresh_resource(1); }},
      {"morvane_bridge_remove_resource", [&] { return backend->remove_resource(1); }},
      {"morvane_bridge_is_banned", [&] { return status_of(backend->devices()); }},
      {"morvane_bridge_ban_device", [&] { return backend->set_device_enabled("a", false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.export_name);
    const Status result = c.call();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().full_chain().find(c.export_name), std::string::npos) << result.error().full_chain();
  }

  // With uninit absent the shutdown logs an error naming the export instead of the success line,
  // so exactly two lines are expected.
  test_support::clear_logs();
  backend->shutdown();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO app_link::linux requesting Morvane SDK shutdown");
  const std::string error = "ERROR app_link::linux load morvane_bridge_uninit failed: ";
  EXPECT_EQ(lines[1].substr(0, error.size()), error);
  EXPECT_NE(lines[1].find("morvane_bridge_uninit", error.size()), std::string::npos) << lines[1];
}

// fake->log_callback is the function the backend registered during load; it is called directly to
// check how bridge lines are logged: levels 1 to 3 map to INFO, WARN and ERROR, any other level to
// INFO, an invalid byte is replaced so the text is valid, and a null message logs nothing.
TEST_F(LinuxBackendTest, BridgeLogLinesKeepTheirLevelAndBecomeValidText) {
  FakeBridge fake(FAKE_BRIDGE_PATH);
  ASSERT_TRUE(fake.ready());
  auto backend = load_backend();
  ASSERT_NE(backend, nullptr);
  const fake_bridge::LogCallback callback = fake->log_callback;
  ASSERT_NE(callback, nullptr);
  struct Case {
    int level;
    const char* message;
    Lines logged;
  } cases[] = {
      {1, "info line", {"INFO app_link::bridge info line"}},
      {2, "warn line", {"WARN app_link::bridge warn line"}},
      {3, "error line", {"ERROR app_link::bridge error line"}},
      {0, "level 0", {"INFO app_link::bridge level 0"}},
      {4, "level 4", {"INFO app_link::bridge level 4"}},
      {-1, "level -1", {"INFO app_link::bridge level -1"}},
      {2, "bad \xFF byte", {"WARN app_link::bridge bad \xEF\xBF\xBD byte"}},
      {3, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    test_support::clear_logs();
    callback(c.level, c.message);
    EXPECT_EQ(log_lines(), c.logged);
  }
}

}  // namespace
}  // namespace app_link
