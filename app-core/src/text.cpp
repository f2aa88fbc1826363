#include "app_core/text.h"

#include <algorithm>

namespace app_core {

namespace {

// Follows the well-formed byte sequences of Unicode (Table 3-7): returns the
// sequence length and the allowed range of the second byte for `lead`, or 0
// for a byte that cannot start a sequence.
std::size_t sequence_shape(unsigned char lead, unsigned char& low, unsigned char& high) {
  low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead == 0xE0) return low = 0xA0, 3;
  if (lead == 0xED) return high = 0x9F, 3;
  if (lead >= 0xE1 && lead <= 0xEF) return 3;
  if (lead == 0xF0) return low = 0x90, 4;
  if (lead == 0xF4) return high = 0x8F, 4;
  if (lead >= 0xF1 && lead <= 0xF3) return 4;
  return 0;
}

// Decodes at `pos`. On success advances past the character; on failure
// advances past the maximal invalid subpart (at least one byte), which is
// what one U+FFFD replaces.
std::optional<char32_t> step(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return ++pos, lead;
  unsigned char low, high;
  const std::size_t length = sequence_shape(lead, low, high);
  if (length == 0) return ++pos, std::nullopt;
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const std::size_t at = pos + i;
    const auto next = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
    if (at >= text.size() || next < low || next > high) return pos = at, std::nullopt;
    value = (value << 6) | (next & 0x3F);
    low = 0x80, high = 0xBF;
  }
  pos += length;
  return value;
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t next = pos;
  auto value = step(text, next);
  if (value) pos = next;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  std::size_t pos = 0;
  bool seen = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto c = decode_utf8(text, pos);
    if (!c) ++pos;  // an invalid byte is not white space
    if (!c || !is_unicode_white_space(*c)) {
      if (!seen) begin = start, seen = true;
      end = pos;
    }
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (step(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

}  // namespace app_core
