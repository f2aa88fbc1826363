/*
 * Tests to_utf8_lossy and is_valid_utf8 against each other, and trim_unicode on Unicode spaces and
 * invalid bytes.
 */
#include <gtest/gtest.h>

#include "app_core/text.h"

namespace app_core {
namespace {

// Truncated E2 82 is one subpart, so one U+FFFD; C0 cannot start a sequence and each following
// continuation byte stands alone, hence several.
TEST(Utf8, LossyConversionReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong: lead and continuation each replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    // Input is valid exactly when the lossy conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("  \t name \n"), "name");
  EXPECT_EQ(trim_unicode("\xE3\x80\x80name\xC2\xA0"), "name");  // ideographic space, no-break space
  EXPECT_EQ(trim_unicode("a b"), "a b");
  // An invalid byte counts as content, so it is kept.
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode("   "), "");
}

}  // namespace
}  // namespace app_core
