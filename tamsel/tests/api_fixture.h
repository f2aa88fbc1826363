// What the HTTP API tests share: a link backend that records its calls and
// fails or blocks on demand, and a fixture that serves the real router over
// a store in a temporary folder on an ephemeral loopback port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app_api/api.h"
#include "server_process.h"
#include "test_server.h"

namespace tamsel_test {

using app_core::Json;

// Holds a backend call until the test opens it. Every wait is bounded, so a
// broken test fails instead of hanging.
class Gate {
 public:
  // Backend side: reports the arrival, then waits until open() (at most 60 s).
  void pass();
  // Test side: whether a call arrived within `bound`.
  bool wait_arrival(std::chrono::milliseconds bound = std::chrono::seconds(30));
  void open();

 private:
  std::mutex mutex_;  // guards arrived_ and open_
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// A LinkBackend that behaves like the in-process one (link ids from 1000)
// unless told otherwise, and records every call as "<operation> <args>"
// (arguments separated by '|'). Safe for concurrent use.
class RecordingBackend final : public app_link::LinkBackend {
 public:
  // The named operation ("add_http_resource", "apply_settings", ...) answers
  // `error` from now on.
  void fail(const std::string& operation, app_core::Error error);
  void succeed(const std::string& operation);  // undoes fail()
  void set_remote_code(std::string code);
  void set_devices(std::vector<app_core::DeviceInfo> devices);
  void set_password_accepted(bool accepted);
  void hold_add_http(std::shared_ptr<Gate> gate);

  std::vector<std::string> calls() const;
  // The argument texts of the calls of one operation, in call order.
  std::vector<std::string> calls_of(std::string_view operation) const;

  app_core::LinkStatus status() override;
  app_core::Result<app_core::LinkStatus> apply_settings(const app_core::AppSettings& settings) override;
  app_link::LinkRuntimeSettings runtime_settings() override;
  bool password_allowed_for_remote(const std::string& password) override;
  app_core::Result<std::int32_t> add_file_folder_resource(const std::string& path) override;
  app_core::Result<std::int32_t> add_http_resource(const std::string& url) override;
  app_core::Status refresh_resource(std::int32_t link_id) override;
  app_core::Status remove_resource(std::int32_t link_id) override;
  app_core::Result<std::vector<app_core::DeviceInfo>> devices() override;
  app_core::Status set_device_enabled(const std::string& guid, bool enabled) override;
  bool router_supporting_ipv6() override;
  void shutdown() override {}

 private:
  // Records the call and returns the configured failure, if any.
  std::optional<app_core::Error> record(const std::string& operation, const std::string& args);

  app_link::MockBackend mock_{app_core::AppSettings{}};  // thread-safe on its own

  mutable std::mutex mutex_;  // guards every member below
  std::vector<std::string> calls_;
  std::map<std::string, app_core::Error> failures_;
  std::string remote_code_;
  std::vector<app_core::DeviceInfo> devices_;
  bool password_accepted_ = true;
  std::shared_ptr<Gate> add_http_gate_;
};

// Serves build_router over a fresh store in a temporary folder, with a
// RecordingBackend, and opens one keep-alive client to it.
class ApiTest : public ::testing::Test {
 protected:
  struct Options {
    std::size_t log_capacity = 5000;
    // Use the process-wide log pipeline's buffer as ApiState::logs, so the
    // server's own log events can be read back through GET /v1/logs. Tests
    // are skipped when the pipeline belongs to another test file.
    bool shared_log_pipeline = false;
  };
  virtual Options options() const { return {}; }
  // NAS_CORS_ORIGINS, NAS_ALLOWED_HOSTS and the host name, as the server
  // would read them (default: none of each).
  virtual app_api::CrossSiteSettings cross_site() const { return {}; }
  // The owner login the server runs with (default: none). Its clock stands
  // still until the test moves it with advance_clock().
  virtual std::optional<app_api::LoginSettings> login_settings() const { return std::nullopt; }
  void advance_clock(std::chrono::milliseconds by) { clock_offset_ns_ += std::chrono::nanoseconds(by).count(); }

  void SetUp() override;

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path resources_file() const { return data_dir() / "resources.json"; }
  std::filesystem::path settings_file() const { return data_dir() / "settings.json"; }
  std::filesystem::path browse_root() const { return dir_.path() / "shared"; }

  HttpAnswer get(const std::string& target);
  // `body` sent with `Content-Type: <content_type>`.
  HttpAnswer send_json(const std::string& method, const std::string& target, const std::string& body,
                       const std::string& content_type = "application/json");
  HttpAnswer send_json(const std::string& method, const std::string& target, const char* body) {
    return send_json(method, target, std::string(body));
  }
  HttpAnswer send_json(const std::string& method, const std::string& target, const Json& body) {
    return send_json(method, target, body.dump());
  }
  // The id of the newest entry of ApiState::logs (0 when empty).
  std::uint64_t log_cursor() const;

  TempDir dir_;
  // Before server_, which reads it until it is gone.
  std::atomic<std::int64_t> clock_offset_ns_{0};
  std::shared_ptr<app_api::ConsoleLogin> login_;
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  std::optional<app_storage::AppStorage> storage_;
  std::optional<app_api::RuntimeLogBuffer> logs_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<HttpClient> client_;
};

// Parses a JSON body, keeping member order.
Json parse_json(const std::string& text);
// The exact ErrorBody text for `message`.
std::string error_body(const std::string& message);
// A JSON string literal (quoted and escaped) for raw bodies.
std::string quoted(const std::string& text);

std::string read_file(const std::filesystem::path& path);

// What tells whether a file was rewritten: existence, inode (the store
// replaces files by rename), modification time and bytes.
struct FileState {
  bool exists = false;
  unsigned long long inode = 0;
  long long mtime_ns = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};
FileState file_state(const std::filesystem::path& path);

// Expectations shared by the tables: an ErrorBody answer, and a plain-text
// rejection (never an ErrorBody).
void expect_error(const HttpAnswer& answer, unsigned status, const std::string& message, const std::string& what);
void expect_rejection(const HttpAnswer& answer, unsigned status, const std::string& what);

}  // namespace tamsel_test
