// Paths from clients against the browse root: how a requested path is
// formed, resolved and confined, and how paths are shown. Shared by the
// file-browsing and thumbnail endpoints, which expose nothing outside the
// resolved root.
//
// Every function is safe to call from any thread; the ones that touch the
// file system block and belong on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/error.h"

namespace app_api::handlers {

inline constexpr std::string_view kOutsideBrowseRoot = "path is outside the configured browse root";

// `text` as it is when it is an absolute path, else `root` joined with it.
// Nothing is resolved: the result still has to go through canonical_path.
std::filesystem::path normalize_requested_path(const std::filesystem::path& root, std::string_view text);

// A path as shown to clients: its bytes as UTF-8 (invalid sequences replaced
// by U+FFFD) with every backslash turned into a forward slash.
std::string display_path(const std::filesystem::path& path);

// The absolute form of `path` with every symbolic link, "." and ".."
// resolved. The error's message is the operating system's text (a path
// with a NUL byte, which no file can have, is an invalid argument).
app_core::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// canonical_path, and the result must be a directory (following links);
// "not a directory" when it exists but is something else.
app_core::Result<std::filesystem::path> resolve_directory(const std::filesystem::path& path);

// Whether `path` starts with every component of `root`, compared component
// by component ("/x/shared2" is not inside "/x/shared"). Both must already
// be canonical, or ".." and links would slip through.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Opens `path` with `flags` (O_CLOEXEC and O_NOFOLLOW are added), walking
// down from `root` one component at a time without following links: a
// component swapped for a link after `path` was resolved and checked fails
// the open (with the operating system's text) instead of leading out of the
// root. Both must be canonical and `path` within `root`. The caller owns the
// descriptor.
app_core::Result<int> open_within(const std::filesystem::path& root, const std::filesystem::path& path, int flags);

// open_within for reading `folder` as a directory.
app_core::Result<int> open_directory_within(const std::filesystem::path& root, const std::filesystem::path& folder);

// The folder above `current` while that stays inside `root`; absent at the
// root itself. Both canonical.
std::optional<std::filesystem::path> calc_parent(const std::filesystem::path& root,
                                                 const std::filesystem::path& current);

}  // namespace app_api::handlers
