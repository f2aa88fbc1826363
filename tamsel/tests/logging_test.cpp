/*
 * Table-driven GoogleTest cases check three tamsel logging pieces: parsing comma-separated
 * target=level filter directives and asking whether a level is enabled for a target, flattening a
 * log event into one text line, and parsing a listen address. Each table row holds an input and
 * its expected outcome, and each failure prints the input so the row can be found.
 */
#include <gtest/gtest.h>

#include "tamsel/config.h"
#include "tamsel/logging.h"

namespace tamsel {
namespace {

using app_core::log::Level;

// A directive covers its target and every target below it through "::". Spaces around parts are
// ignored, level names are not case-sensitive, "warning" counts as warn, and "off" silences a
// subtree.
TEST(LogFilter, DirectivesCoverTheirTargetAndItsChildren) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"tamsel=info,app_api=info,app_link=info", Level::Info, "tamsel", true},
      {"tamsel=info,app_api=info,app_link=info", Level::Debug, "tamsel", false},
      {"tamsel=info,app_api=info,app_link=info", Level::Warn, "app_link::bridge", true},
      {"tamsel=info,app_api=info,app_link=info", Level::Info, "app_api::handlers::fs", true},
      {"tamsel=info,app_api=info,app_link=info", Level::Error, "hyper", false},       // unnamed targets are off
      {"tamsel=info,app_api=info,app_link=info", Level::Error, "app_linker", false},  // not below app_link by ::
      {"tamsel=debug", Level::Debug, "tamsel", true},
      {"tamsel=debug", Level::Error, "app_link", false},
      {"app_link=warn,app_link::bridge=trace", Level::Trace, "app_link::bridge", true},  // the most specific wins
      {"app_link=warn,app_link::bridge=trace", Level::Info, "app_link::linux", false},
      {"app_link=info,app_link::bridge=off", Level::Error, "app_link::bridge", false},
      {"debug", Level::Debug, "anything::at_all", true},  // a bare level covers every target
      {"debug,tamsel=error", Level::Warn, "tamsel", false},
      {" tamsel = WARN , ", Level::Warn, "tamsel", true},
      {"tamsel=warning", Level::Warn, "tamsel", true},
  };
  for (const auto& c : cases) {
    auto filter = LogFilter::parse(c.directives);
    // ASSERT ends the test on a failed parse, so the next line never dereferences an empty result.
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
  }
}

// One bad entry refuses the whole list, as "tamsel=info,bogus" shows. Empty targets, empty levels,
// a space inside a target and a trailing "::" are all refused.
TEST(LogFilter, MalformedListsAreRefused) {
  for (const char* directives : {"", " , ", "tamsel=loud", "=info", "tamsel=", "tam sel=info", "tamsel::=info",
                                 "tamsel=info,bogus", "tamsel=info=debug"}) {
    EXPECT_FALSE(LogFilter::parse(directives)) << directives;
  }
}

// Values are written raw, so "/shared/My Movies" keeps its space, and an empty message leaves no
// leading space.
TEST(FlattenEvent, MessageThenFieldsJoinedBySpaces) {
  using app_core::log::Event;
  using app_core::log::Field;
  const Field fields[] = {{"resource_id", std::uint64_t{3}}, {"link_id", 1002}, {"kind", "FileFolder"},
                          {"target", "/shared/My Movies"}, {"changed", true}};
  EXPECT_EQ(flatten_event(Event{Level::Info, "tamsel", "persisted resource restored", fields}),
            "persisted resource restored resource_id=3 link_id=1002 kind=FileFolder target=/shared/My Movies "
            "changed=true");
  EXPECT_EQ(flatten_event(Event{Level::Info, "t", "only the message", {}}), "only the message");
  EXPECT_EQ(flatten_event(Event{Level::Info, "t", "", std::span(fields, 1)}), "resource_id=3");
  EXPECT_EQ(flatten_event(Event{Level::Info, "t", "", {}}), "");
  const Field message_field[] = {{"a", 1}, {"message", "replaced"}};
  // A field named "message" takes the place of the event's message and is moved ahead of the other
  // fields.
  EXPECT_EQ(flatten_event(Event{Level::Info, "t", "original", message_field}), "replaced a=1");
}

// Only a numeric IPv4 address or a bracketed IPv6 address, with a port from 0 to 65535, will
// parse. Hostnames and trailing spaces are rejected.
TEST(SocketAddress, ParsesAddressAndPortOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> shown;
  } cases[] = {
      {"0.0.0.0:18080", "0.0.0.0:18080"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::]:18080", "[::]:18080"},
      {"[0:0::1]:80", "[::1]:80"},
      {"0.0.0.0", std::nullopt},
      {"localhost:18080", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"", std::nullopt},
      {"\xff:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddress::parse(c.text);
    // A rejected parse maps to nullopt, so one comparison checks both acceptance and the
    // compressed IPv6 form, such as "[0:0::1]:80" printing as "[::1]:80".
    EXPECT_EQ(parsed ? std::optional(parsed->to_string()) : std::nullopt, c.shown) << c.text;
  }
}

}  // namespace
}  // namespace tamsel
