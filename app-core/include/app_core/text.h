// UTF-8 helpers shared by the server's components.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_core {

bool is_valid_utf8(std::string_view text);

// Decodes the scalar value at `text[pos]` and advances `pos`; absent (and
// `pos` unchanged) at an invalid sequence, including overlong forms and
// surrogates.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// A path as text for messages and log lines: its bytes as UTF-8, invalid
// sequences replaced by U+FFFD, nothing else changed. Every path shown in a
// message or log line goes through here, so messages stay valid UTF-8 (and
// valid JSON text). (The file-browsing API's display_path also turns
// backslashes into slashes, for paths shown to clients.)
inline std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

// Whether `a` and `b` are equal when ASCII letters are compared without
// their case (header names, media types, level names); other bytes must
// match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace app_core
