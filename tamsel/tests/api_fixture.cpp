/*
 * Implements the shared scaffolding for the HTTP API tests. Gate is a one-shot meeting point: a
 * backend thread passes through it, the test waits for that arrival and then opens it.
 * RecordingBackend appends each call as "operation args" under one mutex and answers any error
 * registered for that operation. Otherwise it forwards to an in-process MockBackend, overlaying
 * its own remote code, device list and password verdict. ApiTest::SetUp builds the log buffer,
 * store, optional login and server in that order, then connects a client. The free helpers compare
 * answer bodies and file states exactly.
 */
#include "api_fixture.h"

#include "test_logs.h"

#include <sys/stat.h>

#include <fstream>

#include "app_core/log.h"
#include "tamsel/logging.h"

namespace tamsel_test {

// Sets arrived_ and notifies before waiting, so a test blocked in wait_arrival wakes even though
// this thread then blocks on the same condition variable. The predicate lets a call through at
// once if open() came first. After 60 s the call continues even if the gate was never opened.
void Gate::pass() {
  std::unique_lock lock(mutex_);
  arrived_ = true;
  changed_.notify_all();
  changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
}

// Returns true as soon as arrived_ is set, including when pass() already ran before this call, and
// false only when bound elapses first. arrived_ is never reset, so after one arrival every later
// call returns true immediately.
bool Gate::wait_arrival(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return arrived_; });
}

// open_ never goes back to false, so every later pass() goes straight through.
void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

// insert_or_assign replaces an earlier error for the same operation, so the latest fail() wins.
// The error is answered on every later call until succeed().
void RecordingBackend::fail(const std::string& operation, app_core::Error error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(operation, std::move(error));
}

void RecordingBackend::succeed(const std::string& operation) {
  std::lock_guard lock(mutex_);
  failures_.erase(operation);
}

void RecordingBackend::set_remote_code(std::string code) {
  std::lock_guard lock(mutex_);
  remote_code_ = std::move(code);
}

void RecordingBackend::set_devices(std::vector<app_core::DeviceInfo> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void RecordingBackend::set_password_accepted(bool accepted) {
  std::lock_guard lock(mutex_);
  password_accepted_ = accepted;
}

void RecordingBackend::hold_add_http(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(mutex_);
  add_http_gate_ = std::move(gate);
}

// Returns a copy taken under the lock, so the test can iterate over it while server threads keep
// recording.
std::vector<std::string> RecordingBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Keeps only entries that begin with the operation plus a space, then strips that prefix. The
// space stops one operation name from matching another that merely starts with it. A call recorded
// with empty args yields an empty string.
std::vector<std::string> RecordingBackend::calls_of(std::string_view operation) const {
  std::vector<std::string> out;
  const std::string prefix = std::string(operation) + " ";
  for (const auto& call : calls()) {
    if (call.starts_with(prefix)) out.push_back(call.substr(prefix.size()));
  }
  return out;
}

// The call is recorded before the failure lookup, so failed attempts still show up in calls().
std::optional<app_core::Error> RecordingBackend::record(const std::string& operation, const std::string& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back(operation + " " + args);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Records the call but has no error path. remote_code_ is read under the lock only after the mock
// has answered, so the mock is never called while mutex_ is held.
app_core::LinkStatus RecordingBackend::status() {
  record("status", "");
  auto status = mock_.status();
  std::lock_guard lock(mutex_);
  status.remote_code = remote_code_;
  return status;
}

app_core::Result<app_core::LinkStatus> RecordingBackend::apply_settings(const app_core::AppSettings& settings) {
  // The four fields are joined with '|'. For example, name "NAS", an empty password, remote on and
  // not deletable give "NAS||true|false".
  const std::string args = settings.self_name + "|" + settings.password + "|" +
                           (settings.remote_enabled ? "true" : "false") + "|" + (settings.deletable ? "true" : "false");
  if (auto failure = record("apply_settings", args)) return *failure;
  auto status = mock_.apply_settings(settings);
  std::lock_guard lock(mutex_);
  // Overlays remote_code_ on the mock's status, as status() does.
  status->remote_code = remote_code_;
  return status;
}

app_link::LinkRuntimeSettings RecordingBackend::runtime_settings() {
  record("runtime_settings", "");
  return mock_.runtime_settings();
}

// The password is recorded verbatim; the verdict comes from set_password_accepted (true by
// default), not from the mock.
bool RecordingBackend::password_allowed_for_remote(const std::string& password) {
  record("password_allowed_for_remote", password);
  std::lock_guard lock(mutex_);
  return password_accepted_;
}

app_core::Result<std::int32_t> RecordingBackend::add_file_folder_resource(const std::string& path) {
  if (auto failure = record("add_file_folder_resource", path)) return *failure;
  return mock_.add_file_folder_resource(path);
}

// The gate is copied out under the lock and passed outside it. This way the held request holds no
// mutex_, and the test can still call calls() or fail() while it waits. The call is recorded only
// once the gate lets it through.
app_core::Result<std::int32_t> RecordingBackend::add_http_resource(const std::string& url) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    gate = add_http_gate_;
  }
  if (gate) gate->pass();
  if (auto failure = record("add_http_resource", url)) return *failure;
  return mock_.add_http_resource(url);
}

// Without a configured failure this succeeds without consulting the mock.
app_core::Status RecordingBackend::refresh_resource(std::int32_t link_id) {
  if (auto failure = record("refresh_resource", std::to_string(link_id))) return *failure;
  return {};
}

app_core::Status RecordingBackend::remove_resource(std::int32_t link_id) {
  if (auto failure = record("remove_resource", std::to_string(link_id))) return *failure;
  return mock_.remove_resource(link_id);
}

// Answers the list given to set_devices (empty by default), not the mock's.
app_core::Result<std::vector<app_core::DeviceInfo>> RecordingBackend::devices() {
  if (auto failure = record("devices", "")) return *failure;
  std::lock_guard lock(mutex_);
  return devices_;
}

app_core::Status RecordingBackend::set_device_enabled(const std::string& guid, bool enabled) {
  if (auto failure = record("set_device_enabled", guid + "|" + (enabled ? "true" : "false"))) return *failure;
  return {};
}

bool RecordingBackend::router_supporting_ipv6() {
  record("router_supporting_ipv6", "");
  return false;
}

// ApiState is built from *storage_ and *logs_, so both must be in place first. The login must be
// attached to state before the server is built from it.
void ApiTest::SetUp() {
  const Options chosen = options();
  // With the shared pipeline, the server's own log events land in the buffer that log_cursor and
  // logs_ read. Otherwise a private buffer of log_capacity entries is used.
  if (chosen.shared_log_pipeline) {
    logs_.emplace(test_log_buffer());
  } else {
    logs_.emplace(chosen.log_capacity);
  }
  std::filesystem::create_directories(browse_root());
  auto opened = app_storage::AppStorage::connect(data_dir());
  // On failure the ASSERT returns from SetUp, leaving server_ and client_ null.
  ASSERT_TRUE(opened.ok()) << opened.error().full_chain();
  storage_.emplace(std::move(opened).value());
  app_api::ApiState state{browse_root(), dir_.path() / "thumbs", *storage_, app_link::LinkEngine(backend_), *logs_};
  if (auto settings = login_settings()) {
    const auto start = std::chrono::steady_clock::now();
    // The login's clock stands at start and moves only by clock_offset_ns_. The test thread
    // changes that offset atomically while server threads read it; for example, two
    // advance_clock(1min) calls make the clock read start + 120 s.
    auto login = app_api::ConsoleLogin::create(std::move(*settings), [this, start] {
      return start + std::chrono::nanoseconds(clock_offset_ns_.load());
    });
    ASSERT_TRUE(login.ok()) << login.error().full_chain();
    login_ = *login;
    state.login = login_;
  }
  // The client comes last because it needs the port the server bound.
  server_ = std::make_unique<TestServer>(std::move(state), cross_site());
  client_ = std::make_unique<HttpClient>(server_->port());
}

HttpAnswer ApiTest::get(const std::string& target) { return client_->request("GET", target); }

HttpAnswer ApiTest::send_json(const std::string& method, const std::string& target, const std::string& body,
                              const std::string& content_type) {
  return client_->request(method, target, body, {{"Content-Type", content_type}});
}

// Returns 0 when the buffer yields no entry. Tests pass the result to entries_after to see only
// what was logged afterwards.
std::uint64_t ApiTest::log_cursor() const {
  auto newest = logs_->entries_after(0, 1);
  return newest.empty() ? 0 : newest.back().id;
}

Json parse_json(const std::string& text) { return Json::parse(text); }

// Serialized text, so tests compare whole bodies exactly, with ok before message.
std::string error_body(const std::string& message) { return Json{{"ok", false}, {"message", message}}.dump(); }

// dump() adds the quotes and escapes, so a"b becomes "a\"b".
std::string quoted(const std::string& text) { return Json(text).dump(); }

// Reads the file in binary. A missing file leaves the stream failed and yields an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A failed stat, for example on a missing file, returns the default FileState, so two missing
// states compare equal. mtime is folded into nanoseconds: 5 s and 7 ns give 5000000007.
FileState file_state(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return {};
  return FileState{true, static_cast<unsigned long long>(info.st_ino),
                   static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec, read_file(path)};
}

// The body must equal error_body exactly, so an extra member or a different member order fails.
void expect_error(const HttpAnswer& answer, unsigned status, const std::string& message, const std::string& what) {
  EXPECT_EQ(answer.status, status) << what << ": " << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "application/json") << what;
  EXPECT_EQ(answer.body, error_body(message)) << what;
}

// Checks only the shape of a rejection, not its wording: a non-empty body that does not start with
// '{'.
void expect_rejection(const HttpAnswer& answer, unsigned status, const std::string& what) {
  EXPECT_EQ(answer.status, status) << what << ": " << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_FALSE(answer.body.empty()) << what;
  EXPECT_FALSE(answer.body.starts_with("{")) << what << ": a rejection is plain text, not an ErrorBody";
}

}  // namespace tamsel_test
