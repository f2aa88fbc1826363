/*
 * Pins the exact JSON text written for settings and resources, checks that it parses back to equal
 * values, and checks the reader's error messages case by case. It also covers the clamp of
 * created_at at the epoch and how Error::context builds a message chain.
 */
#include <gtest/gtest.h>

#include "app_core/model.h"

namespace app_core {
namespace {

TEST(SettingsJson, WritesKeysInOrderInPrettyForm) {
  // The name holds quotes and the password a non-ASCII letter, so the expected text shows quotes
  // escaped and UTF-8 written as it is.
  AppSettings settings{"Home \"NAS\"", "pässword", true, false};
  auto text = to_pretty_text(to_json(settings));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"self_name\": \"Home \\\"NAS\\\"\",\n"
            "  \"password\": \"pässword\",\n"
            "  \"remote_enabled\": true,\n"
            "  \"deletable\": false\n"
            "}");
  // Parsing the written text must give back an equal value, so writer and reader stay in step.
  auto back = parse_settings(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, settings);
}

TEST(SettingsJson, ReaderErrors) {
  struct Case {
    const char* text;
    // The error is compared with message(), the outermost text only.
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"self_name":"a","password":"","remote_enabled":false})", "missing field `deletable`"},
      {R"({"self_name":"a","password":"","remote_enabled":false,"deletable":true,"password":"x"})",
       "duplicate field `password`"},
      {R"({"self_name":"a","password":"","remote_enabled":false,"deletable":true,"extra":1,"extra":2})", ""},
      {R"({"self_name":"a","password":"","remote_enabled":"yes","deletable":true})",
       "invalid type for field `remote_enabled`: expected a boolean"},
      {R"({"self_name":5,"password":"","remote_enabled":false,"deletable":true})",
       "invalid type for field `self_name`: expected a string"},
      {R"({"nested":{"a":1,"a":2},"self_name":"a","password":"","remote_enabled":false,"deletable":true})", ""},
      {"[]", "invalid type: expected a settings object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_settings(c.text);
    // An empty error string marks a case that must parse.
    if (*c.error == '\0') {
      // full_chain is printed only when an accepted case unexpectedly fails, to show every layer
      // of the error.
      EXPECT_TRUE(result.ok()) << result.error().full_chain();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(SettingsJson, MalformedTextFailsWithParserMessage) {
  // Empty text, cut-off objects, a misspelt literal and a raw 0xFF byte inside a string must each
  // fail; only a non-empty message is required, not its wording.
  for (const char* text : {"", "{", "{\"self_name\":", "nul", "{\"self_name\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    auto result = parse_settings(text);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().message().empty());
  }
}

// An absent is_directory is omitted on the way out, but an absent link_id comes back as null.
TEST(ResourceJson, OptionalMembersRoundTrip) {
  auto parsed = parse_resources(R"([{"id":7,"kind":"url","label":"L","target":"http://x","created_at":5}])");
  ASSERT_TRUE(parsed.ok()) << parsed.error().full_chain();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].is_directory, std::nullopt);
  EXPECT_EQ((*parsed)[0].link_id, std::nullopt);
  EXPECT_EQ(*to_pretty_text(to_json(*parsed)),
            "[\n"
            "  {\n"
            "    \"id\": 7,\n"
            "    \"kind\": \"url\",\n"
            "    \"label\": \"L\",\n"
            "    \"target\": \"http://x\",\n"
            "    \"link_id\": null,\n"
            "    \"created_at\": 5\n"
            "  }\n"
            "]");
  EXPECT_EQ(*to_pretty_text(to_json(std::vector<SharedResource>{})), "[]");
}

TEST(ResourceJson, WritesEveryMemberInOrder) {
  // A negative link_id is allowed, and dump() with no indent puts no spaces between tokens.
  SharedResource r{3, ResourceKind::FileFolder, "Movies", "/shared/Movies", true, -4, 1700000000};
  EXPECT_EQ(to_json(r).dump(),
            R"({"id":3,"kind":"file_folder","label":"Movies","target":"/shared/Movies","is_directory":true,)"
            R"("link_id":-4,"created_at":1700000000})");
  auto back = parse_resources("[" + to_json(r).dump() + "]");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at(0), r);
}

TEST(ResourceJson, ReaderErrors) {
  // The shared tail of each case, so every case differs from a valid record in one place only.
  const std::string rest = R"("label":"a","target":"/t","created_at":1)";
  struct Case {
    std::string element;
    const char* error;
  } cases[] = {
      {R"({"id":1,"kind":"folder",)" + rest + "}", "unknown variant `folder`, expected one of `file_folder`, `url`"},
      {R"({"id":-1,"kind":"url",)" + rest + "}", "invalid type for field `id`: expected an unsigned 64-bit integer"},
      {R"({"id":1.5,"kind":"url",)" + rest + "}", "invalid type for field `id`: expected an unsigned 64-bit integer"},
      {R"({"id":1,"kind":"url","link_id":2147483648,)" + rest + "}",
       "invalid type for field `link_id`: expected a signed 32-bit integer"},
      {R"({"id":1,"kind":"url","link_id":-2147483649,)" + rest + "}",
       "invalid type for field `link_id`: expected a signed 32-bit integer"},
      {R"({"id":1,"kind":"url","id":2,)" + rest + "}", "duplicate field `id`"},
      {R"({"kind":"url",)" + rest + "}", "missing field `id`"},
      {R"({"id":1,"kind":"url","label":"a","target":"/t"})", "missing field `created_at`"},
      {R"({"id":1,"kind":"url","is_directory":"yes",)" + rest + "}",
       "invalid type for field `is_directory`: expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto result = parse_resources("[" + c.element + "]");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
  }
  // Valid JSON that is an object instead of an array is refused.
  EXPECT_FALSE(parse_resources(R"({"id":1})").ok());
  // Two records of one id cannot both be restored and addressed.
  auto repeated = parse_resources(R"([{"id":2,"kind":"url",)" + rest + R"(},{"id":3,"kind":"url",)" + rest +
                                  R"(},{"id":2,"kind":"file_folder",)" + rest + "}]");
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message(), "duplicate resource id `2`");
  // INT32_MIN is still accepted, and a null is_directory reads as absent.
  auto edge = parse_resources(R"([{"id":1,"kind":"url","link_id":-2147483648,"is_directory":null,)" + rest + "}]");
  ASSERT_TRUE(edge.ok()) << edge.error().full_chain();
  EXPECT_EQ(edge->at(0).link_id, INT32_MIN);
}

TEST(SharedResource, CreatedAtIsZeroBeforeTheEpoch) {
  using namespace std::chrono;
  // -100 s before the epoch must clamp to 0; 1'700'000'000'999 ms must truncate to 1'700'000'000
  // seconds.
  auto before = system_clock::time_point(seconds(-100));
  EXPECT_EQ(SharedResource::create(1, ResourceKind::Url, "l", "t", {}, {}, before).created_at, 0u);
  auto after = system_clock::time_point(milliseconds(1'700'000'000'999));
  EXPECT_EQ(SharedResource::create(1, ResourceKind::Url, "l", "t", {}, {}, after).created_at, 1'700'000'000u);
}

TEST(ErrorChain, ContextPrependsOuterMessages) {
  // Each context call puts a new outer message over the existing ones.
  Result<int> failed = Error("No such file").context("read json failed: /d/settings.json");
  auto wrapped = std::move(failed).context("open storage failed: /d");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().message(), "open storage failed: /d");
  // full_chain joins the messages from outer to inner with ": ".
  EXPECT_EQ(wrapped.error().full_chain(), "open storage failed: /d: read json failed: /d/settings.json: No such file");
}

}  // namespace
}  // namespace app_core
