/*
 * Checks remote_password_meets_policy: a password passes with 8 to 32 characters counted as UTF-8
 * code points, not bytes, and at least three of four classes among capitals, small letters, digits
 * and other characters. White space counts towards the length but belongs to no class, and invalid
 * UTF-8 never passes.
 */
#include <string>

#include <gtest/gtest.h>

#include "app_link/engine.h"

namespace app_link {
namespace {

// Builds long inputs, e.g. repeat("x", 28) after "Ab1!" gives 32 characters, the largest length
// accepted.
std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(RemotePasswordPolicy, LengthInCharactersAndThreeOfFourClasses) {
  // Two bytes but one character, so it separates length in characters from length in bytes: "Ab1"
  // plus five of it is 13 bytes and 8 characters, accepted.
  const std::string e_acute = "\xC3\xA9";  // é, two bytes
  struct Case {
    const char* why;
    std::string password;
    bool accepted;
  } cases[] = {
      {"capital, six small, digit: three classes", "Abcdefg1", true},
      {"small letters and digits only: two classes", "abcdef123", false},
      {"all four classes but seven characters", "Ab1!xyz", false},
      {"32 characters", "Ab1!" + repeat("x", 28), true},
      {"33 characters", "Ab1!" + repeat("x", 29), false},
      {"spaces are no class", "abc 123 def", false},
      {"accented small letter counts as other", "abcdef1A" + e_acute, true},
      {"empty", "", false},
      {"white space counts towards the length", "Ab1     ", true},
      {"seven characters with white space", "Ab1    ", false},
      {"eight two-byte characters: length is in characters", "Ab1" + repeat(e_acute, 5), true},
      {"six characters in nine bytes are too short", "Ab1" + repeat(e_acute, 3), false},
      {"32 characters in 61 bytes are not too long", "Ab1" + repeat(e_acute, 29), true},
      {"ASCII white space is no class", "abcd\t\n\v\f\r1234", false},
      {"no-break space is white space", "abcd1234\xC2\xA0", false},
      {"next line (U+0085) is white space", "abcd1234\xC2\x85", false},
      {"ideographic space is white space", "abcd1234\xE3\x80\x80", false},
      {"zero width space is not white space", "abcd1234\xE2\x80\x8B", true},
      {"a non-ASCII digit counts as other", "abcd1234\xD9\xA3", true},
      {"a four-byte character counts as one: seven characters", "Abc123\xF0\x9F\x98\x80", false},
      {"a four-byte character counts as one: eight characters", "Abcd123\xF0\x9F\x98\x80", true},
      {"invalid UTF-8 never meets the policy", "Abcdefg1\xFF", false},
      {"an encoded surrogate is invalid UTF-8", "Abcdefg1\xED\xA0\x80", false},
  };
  // Each case's description is traced so a failure names the input class it covers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(remote_password_meets_policy(c.password), c.accepted);
  }
}

}  // namespace
}  // namespace app_link
