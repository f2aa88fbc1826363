// GET and PUT /v1/settings: validation, trimming, the remote password rule,
// the server ID shown only while remote is on, and the order engine first,
// store second.
#include "api_fixture.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using app_core::AppSettings;

// Adds two expectations derived from an AppSettings value: the full HTTP answer and the content of
// settings.json.
class ApiSettings : public ApiTest {
 protected:
  // The exact SettingsBody of these settings with the in-process backend's status.
  std::string settings_body(const AppSettings& s, const std::string& remote_code = "") const {
    // remote_code defaults to empty because the answer shows the server ID only while remote is
    // on; ipv6_supported is false and the link member describes the mock backend, whose message is
    // MockBackend::kStatusMessage.
    return Json{{"ok", true},
                {"self_name", s.self_name},
                {"password", s.password},
                {"remote_enabled", s.remote_enabled},
                {"deletable", s.deletable},
                {"browse_root", browse_root().string()},
                {"ipv6_supported", false},
                {"link",
                 {{"active", false},
                  {"backend", "mock"},
                  {"message", app_link::MockBackend::kStatusMessage},
                  {"remote_code", remote_code}}}}
        .dump();
  }
  // settings.json holds just these four members; the browse root and the link status appear only
  // in the HTTP answer.
  static Json stored_form(const AppSettings& s) {
    return {{"self_name", s.self_name},
            {"password", s.password},
            {"remote_enabled", s.remote_enabled},
            {"deletable", s.deletable}};
  }
};

TEST_F(ApiSettings, GetAnswersTheDefaultsWithStatusAndBrowseRoot) {
  auto answer = get("/v1/settings");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, settings_body(AppSettings{}));
  EXPECT_FALSE(fs::exists(settings_file())) << "a read must not create the file";
}

// A root holding the byte 0xFF is not valid UTF-8; GET must still answer 200 and show U+FFFD in
// its place.
TEST_F(ApiSettings, BrowseRootThatIsNotUtf8IsShownWithReplacementCharacters) {
  // The literal is split because a hex escape takes every following hex digit, and the letter a is
  // one, so unsplit the escape would run into "are".
  const fs::path root = dir_.path() /
                        "sh\xff"
                        "are";
  // A second server over the same storage, engine and log buffer, differing only in its browse
  // root.
  TestServer other(app_api::ApiState{root, dir_.path() / "thumbs", *storage_, app_link::LinkEngine(backend_), *logs_});
  HttpClient client(other.port());
  auto answer = client.request("GET", "/v1/settings");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(parse_json(answer.body)["browse_root"], (dir_.path() / "sh\uFFFD"
                                                                   "are")
                                                        .string());
}

// Cases run in order against one store, so each accepted case is the baseline for the next; names
// are trimmed of Unicode white space too, and an unknown member is ignored.
TEST_F(ApiSettings, PutValidatesTrimsAndStores) {
  struct Case {
    Json body;
    const char* error;   // nullptr: accepted
    AppSettings stored;  // when accepted
  } cases[] = {
      {{{"self_name", "   "}, {"password", ""}, {"remote_enabled", false}}, "device name is required", {}},
      {{{"self_name", "\u3000\n"}, {"password", "x"}, {"remote_enabled", false}}, "device name is required", {}},
      // Remote off: the password is not checked (7 characters pass), only trimmed.
      {{{"self_name", "  Living Room  "}, {"password", "  Ab1!xyz "}, {"remote_enabled", false}, {"deletable", true}},
       nullptr,
       {"Living Room", "Ab1!xyz", false, true}},
      {{{"self_name", "NAS"}, {"password", "Ab1!xyz"}, {"remote_enabled", true}, {"deletable", true}},
       "password is not allowed for remote link",
       {}},
      {{{"self_name", "NAS"}, {"password", "abcdef123456"}, {"remote_enabled", true}},
       "password is not allowed for remote link",
       {}},
      // Checked after trimming: 8 characters with the blank, 7 without.
      {{{"self_name", "NAS"}, {"password", "Abcdef1 "}, {"remote_enabled", true}},
       "password is not allowed for remote link",
       {}},
      // deletable absent: false, although it was true before.
      {{{"self_name", "NAS"}, {"password", "abcdef123456"}, {"remote_enabled", false}},
       nullptr,
       {"NAS", "abcdef123456", false, false}},
      {{{"self_name", "NAS"}, {"password", " Abcdefg1 "}, {"remote_enabled", true}, {"deletable", nullptr}},
       nullptr,
       {"NAS", "Abcdefg1", true, false}},
      {{{"self_name", "NAS"}, {"password", ""}, {"remote_enabled", false}, {"deletable", true}, {"unknown", 1}},
       nullptr,
       {"NAS", "", false, true}},
  };

  std::vector<std::string> applied;
  // The last accepted settings, starting from the defaults; a refused case leaves it unchanged, so
  // the GET after each request checks that a refusal changed nothing in memory either.
  AppSettings current;
  for (const auto& c : cases) {
    const std::string what = c.body.dump();
    // Snapshot taken before the request; for the first refused cases the file does not exist yet,
    // and it must still not exist afterwards.
    const FileState file = file_state(settings_file());
    auto answer = send_json("PUT", "/v1/settings", c.body);
    if (c.error) {
      expect_error(answer, 400, c.error, what);
      EXPECT_EQ(file_state(settings_file()), file) << what << ": a refused change writes nothing";
    } else {
      current = c.stored;
      EXPECT_EQ(answer.status, 200u) << what << ": " << answer.body;
      EXPECT_EQ(answer.body, settings_body(current)) << what;
      EXPECT_EQ(parse_json(read_file(settings_file())), stored_form(current)) << what;
      // Same form as the mock's record of apply_settings calls, fields joined by |, for example
      // NAS||false|false for an empty password.
      applied.push_back(current.self_name + "|" + current.password + "|" + (current.remote_enabled ? "true" : "false") +
                        "|" + (current.deletable ? "true" : "false"));
    }
    EXPECT_EQ(get("/v1/settings").body, settings_body(current)) << what;
  }
  // Refused cases never reach apply_settings, including the remote cases refused by the password
  // policy before the backend is asked.
  EXPECT_EQ(backend_->calls_of("apply_settings"), applied);
  // Only a remote password that meets the policy reaches the backend, trimmed.
  EXPECT_EQ(backend_->calls_of("password_allowed_for_remote"), std::vector<std::string>{"Abcdefg1"});
}

TEST_F(ApiSettings, PutIsRefusedWhenTheBackendRefusesAPolicyCompliantPassword) {
  // Abcdefg1 passes the policy, so only the backend's refusal decides; it gets the same 400
  // message and nothing is applied or written.
  backend_->set_password_accepted(false);
  expect_error(
      send_json("PUT", "/v1/settings", Json{{"self_name", "NAS"}, {"password", "Abcdefg1"}, {"remote_enabled", true}}),
      400, "password is not allowed for remote link", "refused by the backend");
  EXPECT_TRUE(backend_->calls_of("apply_settings").empty());
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(ApiSettings, ServerIdIsShownOnlyWhileRemoteIsOn) {
  // The code is set on the mock from the start; only the remote_enabled switch decides whether it
  // is shown.
  backend_->set_remote_code("K7Q2XZ");
  EXPECT_EQ(parse_json(get("/v1/settings").body)["link"]["remote_code"], "") << "remote is off by default";

  struct Case {
    bool remote_enabled;
    const char* remote_code;
  } cases[] = {{true, "K7Q2XZ"}, {false, ""}, {true, "K7Q2XZ"}};
  for (const auto& c : cases) {
    const Json body = {{"self_name", "NAS"}, {"password", "Abcdefg1"}, {"remote_enabled", c.remote_enabled}};
    // deletable is false because the body leaves it out.
    const AppSettings stored{"NAS", "Abcdefg1", c.remote_enabled, false};
    EXPECT_EQ(send_json("PUT", "/v1/settings", body).body, settings_body(stored, c.remote_code)) << body.dump();
    EXPECT_EQ(get("/v1/settings").body, settings_body(stored, c.remote_code)) << body.dump();
  }
}

TEST_F(ApiSettings, EngineFailureStoresNothing) {
  // The answer carries the outermost context, apply settings failed, not the inner SetSelfName
  // failed.
  backend_->fail("apply_settings", app_core::Error("SetSelfName failed").context("apply settings failed"));
  expect_error(
      send_json("PUT", "/v1/settings", Json{{"self_name", "NAS"}, {"password", ""}, {"remote_enabled", false}}), 500,
      "apply settings failed", "engine failure");
  // The engine is asked first; its failure stops the handler before the store, so no file exists
  // and GET still shows the defaults.
  EXPECT_EQ(backend_->calls_of("apply_settings").size(), 1u);
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(get("/v1/settings").body, settings_body(AppSettings{}));
}

TEST_F(ApiSettings, StoreFailureLeavesTheEngineChanged) {
  // A folder where settings.json should be makes the write fail after the engine has already
  // applied the change.
  fs::create_directory(settings_file());
  expect_error(
      send_json("PUT", "/v1/settings", Json{{"self_name", "NAS"}, {"password", ""}, {"remote_enabled", false}}), 500,
      "write json failed: " + settings_file().string(), "store failure");
  // The engine call stays applied; there is no undo step.
  EXPECT_EQ(backend_->calls_of("apply_settings"), std::vector<std::string>{"NAS||false|false"});
  // The store keeps the new settings in memory.
  EXPECT_EQ(get("/v1/settings").body, settings_body(AppSettings{"NAS", "", false, false}));
}

// The handlers' own log events, read back through GET /v1/logs.
class ApiLogEvents : public ApiSettings {
 protected:
  // The shared log pipeline is switched on so that the handlers' events can be read back through
  // GET /v1/logs and through logs_.
  Options options() const override { return {.shared_log_pipeline = true}; }

  // "<level> <target> <message>" of every entry after `cursor`, read over HTTP.
  std::vector<std::string> events_after(std::uint64_t cursor, std::string_view target) {
    // Only entries after the cursor are asked for, at most 5000 of them.
    auto answer = get("/v1/logs?limit=5000&after=" + std::to_string(cursor));
    EXPECT_EQ(answer.status, 200u);
    std::vector<std::string> out;
    const Json body = parse_json(answer.body);
    for (const auto& entry : body["entries"]) {
      // Matching is on the exact target; each kept entry becomes its level and message separated
      // by a space, without the target.
      if (entry["target"] == target) {
        out.push_back(entry["level"].get<std::string>() + " " + entry["message"].get<std::string>());
      }
    }
    return out;
  }
};

TEST_F(ApiLogEvents, SettingsUpdateLogsTheSwitchBackendAndServerIdButNeverThePassword) {
  backend_->set_remote_code("K7Q2XZ");
  const auto cursor = log_cursor();
  ASSERT_EQ(send_json("PUT", "/v1/settings",
                      Json{{"self_name", "NAS"}, {"password", "Secret#Pass1"}, {"remote_enabled", true}})
                .status,
            200u);
  ASSERT_EQ(send_json("PUT", "/v1/settings",
                      Json{{"self_name", "NAS"}, {"password", "Secret#Pass1"}, {"remote_enabled", false}})
                .status,
            200u);
  // One INFO line per PUT: server_id carries the code while remote is on and is empty once it is
  // off.
  EXPECT_EQ(events_after(cursor, "app_api::handlers::settings"),
            (std::vector<std::string>{"INFO settings updated remote_enabled=true backend=mock server_id=K7Q2XZ",
                                      "INFO settings updated remote_enabled=false backend=mock server_id="}));
  // Reads the buffer directly, across every target, so the password must be absent from every
  // event of both requests, not only the settings ones.
  for (const auto& entry : logs_->entries_after(cursor, logs_->capacity())) {
    EXPECT_EQ(entry.message.find("Secret#Pass1"), std::string::npos) << entry.message;
  }
}

TEST_F(ApiLogEvents, InternalErrorLogsTheWholeChainAndAnswersTheOutermostMessage) {
  // context wraps the inner error, so the chain is the outer message followed by the inner one.
  backend_->fail("add_http_resource", app_core::Error("bridge returned -1").context("AddHttpResource failed"));
  const auto cursor = log_cursor();
  expect_error(send_json("POST", "/v1/resources/url", Json{{"url", "https://nas/a"}}), 500, "AddHttpResource failed",
               "engine failure");
  // The log line joins the chain with colons, outermost first, while the answer keeps only the
  // outermost message.
  EXPECT_EQ(events_after(cursor, "app_api"),
            std::vector<std::string>{"ERROR api error: AddHttpResource failed: bridge returned -1"});
}

TEST_F(ApiLogEvents, StoreFailureIsLoggedWithTheOperatingSystemCause) {
  // A folder in place of resources.json makes the store's write fail.
  fs::create_directory(resources_file());
  const auto cursor = log_cursor();
  const std::string message = "write json failed: " + resources_file().string();
  expect_error(send_json("POST", "/v1/resources/url", Json{{"url", "https://nas/a"}}), 500, message, "store failure");
  const auto events = events_after(cursor, "app_api");
  ASSERT_EQ(events.size(), 1u);
  const std::string prefix = "ERROR api error: " + message + ": ";
  // The operating system's cause after the prefix differs by platform, so only its presence is
  // checked.
  EXPECT_TRUE(events[0].starts_with(prefix) && events[0].size() > prefix.size()) << events[0];
}

}  // namespace
}  // namespace tamsel_test
