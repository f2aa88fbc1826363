// GET/PUT of devices, which only relay the engine, and GET /v1/logs over
// the runtime log buffer.
#include <chrono>

#include "api_fixture.h"

namespace tamsel_test {
namespace {

using ApiDevices = ApiTest;

// The fields are guid, name, connected and enabled, in the order kDevicesBody serialises them.
// pico-2 has an empty name and both flags false.
const std::vector<app_core::DeviceInfo> kDevices = {{"quest-1", "Living room", true, true},
                                                    {"pico-2", "", false, false}};
constexpr const char* kDevicesBody =
    R"({"ok":true,"devices":[{"guid":"quest-1","name":"Living room","connected":true,"enabled":true},)"
    R"({"guid":"pico-2","name":"","connected":false,"enabled":false}]})";

TEST_F(ApiDevices, ListAnswersWhatTheEngineReports) {
  // Before set_devices the backend reports no devices, and the answer is still ok with an empty
  // array.
  EXPECT_EQ(get("/v1/devices").body, R"({"ok":true,"devices":[]})");
  backend_->set_devices(kDevices);
  auto answer = get("/v1/devices");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, kDevicesBody);

  // A failing engine call becomes a 500 whose error carries the engine's message.
  backend_->fail("devices", app_core::Error("GetDevices failed"));
  expect_error(get("/v1/devices"), 500, "GetDevices failed", "engine failure");
}

// The guid is the percent-decoded path segment, kept untrimmed. It is refused only when nothing
// but blanks remains, and then the engine is never called.
TEST_F(ApiDevices, SetEnabledPassesThePercentDecodedGuidAsReceived) {
  backend_->set_devices(kDevices);
  struct Case {
    const char* target;
    const char* body;
    const char* error;        // nullptr: accepted
    const char* engine_call;  // the arguments the engine receives
  } cases[] = {
      {"/v1/devices/quest-1", R"({"enabled":false})", nullptr, "quest-1|false"},
      {"/v1/devices/quest-1", R"({"enabled":true,"extra":"ignored"})", nullptr, "quest-1|true"},
      {"/v1/devices/abc%20", R"({"enabled":true})", nullptr, "abc |true"},  // the blank stays
      {"/v1/devices/%20abc", R"({"enabled":true})", nullptr, " abc|true"},
      {"/v1/devices/%E4%BD%A0+1", R"({"enabled":true})", nullptr, "\u4f60+1|true"},  // '+' is not a space in a path
      {"/v1/devices/%20", R"({"enabled":true})", "device guid is required", nullptr},
      {"/v1/devices/%20%09%E3%80%80", R"({"enabled":false})", "device guid is required", nullptr},
  };
  // Collects the guid|enabled strings of the accepted cases, in order, to compare with what the
  // backend recorded.
  std::vector<std::string> expected_calls;
  for (const auto& c : cases) {
    auto answer = send_json("PUT", c.target, c.body);
    if (c.error) {
      expect_error(answer, 400, c.error, c.target);
      continue;
    }
    EXPECT_EQ(answer.status, 200u) << c.target << ": " << answer.body;
    // Success answers with the whole device list, the same body as GET, not with the changed
    // device alone.
    EXPECT_EQ(answer.body, kDevicesBody) << c.target << ": the list after the change";
    expected_calls.push_back(c.engine_call);
  }
  EXPECT_EQ(backend_->calls_of("set_device_enabled"), expected_calls);
}

// Wrong types and a missing member give 422; a missing or non-JSON Content-Type gives 415; an
// empty body under a JSON type gives 400. None of them reaches the backend.
TEST_F(ApiDevices, SetEnabledRejectsBodiesThatAreNotTheRequest) {
  struct Case {
    const char* what;
    std::string body;
    const char* content_type;  // nullptr: no Content-Type
    unsigned status;
  } cases[] = {
      {"enabled as a string", R"({"enabled":"true"})", "application/json", 422},
      {"enabled as a number", R"({"enabled":1})", "application/json", 422},
      {"enabled null", R"({"enabled":null})", "application/json", 422},
      {"no enabled member", R"({})", "application/json", 422},
      {"no body", "", nullptr, 415},
      {"text body", "enabled=true", "text/plain", 415},
      {"empty JSON body", "", "application/json", 400},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.content_type) headers["Content-Type"] = c.content_type;
    expect_rejection(client_->request("PUT", "/v1/devices/quest-1", c.body, headers), c.status, c.what);
  }
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{});
}

TEST_F(ApiDevices, EngineFailuresAreInternalErrors) {
  // The change fails, so the handler is expected to answer 500 without asking for the list.
  backend_->fail("set_device_enabled", app_core::Error("device unknown").context("SetDeviceEnabled failed"));
  expect_error(send_json("PUT", "/v1/devices/quest-1", R"({"enabled":true})"), 500, "SetDeviceEnabled failed",
               "set fails");
  EXPECT_TRUE(backend_->calls_of("devices").empty()) << "no list after a failed change";

  // A failing list after a successful change is a 500 although the change was made.
  backend_->succeed("set_device_enabled");
  backend_->fail("devices", app_core::Error("GetDevices failed"));
  expect_error(send_json("PUT", "/v1/devices/pico-2", R"({"enabled":true})"), 500, "GetDevices failed", "list fails");
  // The failed first attempt was recorded too, so both calls appear.
  EXPECT_EQ(backend_->calls_of("set_device_enabled"), (std::vector<std::string>{"quest-1|true", "pico-2|true"}));
}

class ApiLogs : public ApiTest {
 protected:
  // A capacity of five makes eviction visible with only a handful of entries.
  Options options() const override { return {.log_capacity = 5}; }

  // The ids answered for `query`.
  std::vector<std::uint64_t> ids(const std::string& query) {
    auto answer = get("/v1/logs" + query);
    EXPECT_EQ(answer.status, 200u) << query << ": " << answer.body;
    std::vector<std::uint64_t> out;
    const Json body = parse_json(answer.body);
    // Only the ids are compared; the other fields are covered by EntriesHaveTheirJsonForm.
    for (const auto& entry : body["entries"]) out.push_back(entry["id"].get<std::uint64_t>());
    return out;
  }
};

TEST_F(ApiLogs, EntriesHaveTheirJsonForm) {
  EXPECT_EQ(get("/v1/logs").body, R"({"ok":true,"entries":[]})");
  logs_->push("WARN", "app_link::bridge", "udp \"send\" failed code=3");
  auto answer = get("/v1/logs");
  ASSERT_EQ(answer.status, 200u);
  const Json body = parse_json(answer.body);
  // The timestamp cannot be predicted, so it is read back from the answer and only bounded: not in
  // the future and less than a minute old.
  const auto timestamp = body["entries"][0].value("timestamp_ms", std::uint64_t{0});
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(timestamp, now_ms);
  EXPECT_GT(timestamp + 60'000, now_ms);
  // The answer text must equal the dump of this object, so field order and the escaping of the
  // quotes in the message must match it.
  EXPECT_EQ(answer.body, (Json{{"ok", true},
                               {"entries",
                                {{{"id", 1},
                                  {"timestamp_ms", timestamp},
                                  {"level", "WARN"},
                                  {"target", "app_link::bridge"},
                                  {"message", "udp \"send\" failed code=3"}}}}}
                              .dump()));
}

// Eight pushes into a capacity of five leave ids 4 to 8. after is an exclusive cursor, and limit
// keeps the newest entries past it.
TEST_F(ApiLogs, AfterAndLimitSelectTheNewestEntriesPastTheCursor) {
  for (int i = 1; i <= 8; ++i) logs_->push("INFO", "tamsel", "event " + std::to_string(i));
  // Capacity 5: ids 1 to 3 were evicted.
  struct Case {
    const char* query;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {"", {4, 5, 6, 7, 8}},
      {"?after=0&limit=5000", {4, 5, 6, 7, 8}},
      {"?after=5", {6, 7, 8}},
      {"?limit=2", {7, 8}},
      {"?after=4&limit=2", {7, 8}},  // the surplus older entries are skipped, not paged
      {"?limit=0", {8}},
      {"?after=6&limit=0", {8}},
      {"?limit=100000", {4, 5, 6, 7, 8}},
      {"?after=8", {}},
      {"?after=100", {}},
      {"?after=%35", {6, 7, 8}},  // values are percent-decoded
      {"?x=1&after=6&y", {7, 8}},
  };
  // For ?after=4&limit=2, ids 5 to 8 pass the cursor and the newest two, 7 and 8, are kept.
  // limit=0 still returns the newest entry, a large limit returns everything held, %35 decodes to
  // the digit 5, and unknown or valueless parameters are ignored.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.query), c.ids) << c.query;
  }
}

}  // namespace
}  // namespace tamsel_test
