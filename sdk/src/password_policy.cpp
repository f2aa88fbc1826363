// The remote link password policy.
#include <cstring>

#include "morvane/morvane.h"

namespace {

// Punctuation a remote password may contain; everything else outside letters
// and digits (space, controls, DEL, non-ASCII, quotes, < > \ ` |) is refused.
constexpr const char* kAllowedPunctuation = "!#$%&()*+,-./:;=?[]^_{}~@";

}  // namespace

bool IsPasswordAllowedForRemoteLink(const char* password) {
  if (password == nullptr) return false;
  const size_t length = std::strlen(password);
  if (length < 8 || length > 32) return false;
  bool lower = false, upper = false, digit = false, other = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = password[i];
    if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (std::strchr(kAllowedPunctuation, c) != nullptr) {
      other = true;
    } else {
      return false;
    }
  }
  return static_cast<int>(lower) + static_cast<int>(upper) + static_cast<int>(digit) + static_cast<int>(other) >= 3;
}
