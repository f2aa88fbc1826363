/*
 * Decides whether a remote-link password is acceptable: it must be well-formed UTF-8 of 8 to 32
 * code points and use at least three of four classes, namely ASCII upper case, ASCII lower case,
 * ASCII digits, and any other character that is not white space.
 */
#include "app_core/text.h"
#include "app_link/engine.h"

namespace app_link {

bool remote_password_meets_policy(std::string_view password) {
  std::size_t characters = 0;
  bool upper = false;
  bool lower = false;
  bool digit = false;
  bool other = false;  // neither an ASCII letter or digit nor white space; é and ٣ land here
  std::size_t pos = 0;
  while (pos < password.size()) {
    const std::optional<char32_t> c = app_core::decode_utf8(password, pos);
    // One malformed sequence rejects the whole password at once.
    if (!c) return false;
    ++characters;
    if (*c >= U'A' && *c <= U'Z') {
      upper = true;
    } else if (*c >= U'a' && *c <= U'z') {
      lower = true;
    } else if (*c >= U'0' && *c <= U'9') {
      digit = true;
    } else if (!app_core::is_unicode_white_space(*c)) {
      other = true;
    }
  }
  // Counts code points, not bytes; white space counts toward the length but toward no class.
  if (characters < 8 || characters > 32) return false;
  return upper + lower + digit + other >= 3;
}

}  // namespace app_link
