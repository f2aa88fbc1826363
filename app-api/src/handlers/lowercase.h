// Unicode lower-case mapping for sorting names the way people expect:
// case-insensitively, independent of the locale.
#pragma once

#include <string>
#include <string_view>

namespace app_api::handlers {

// `text` with every character replaced by its full lower-case mapping:
// the one-to-one mappings of the Unicode Character Database plus the only
// unconditional one-to-many mapping, U+0130 -> "i" U+0307. Characters are
// mapped one by one: context-dependent rules (final sigma) and
// language-specific ones do not apply. Bytes that are not valid UTF-8 are
// copied unchanged.
std::string to_lower_unicode(std::string_view text);

}  // namespace app_api::handlers
