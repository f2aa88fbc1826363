// Deletion of shared files and folders on a headset's request.
#pragma once

#include <string>

namespace morvane {

// Deletes `path`: a file, a symbolic link (the link itself, never its
// target) or a folder with everything below it, contents first. Symbolic
// links met inside are unlinked, never followed; folders on another file
// system (mount points) are left alone, and so are their parents. Nesting
// deeper than kMaxDeleteDepth is left in place. Returns true when `path` is
// gone.
inline constexpr int kMaxDeleteDepth = 256;
bool DeleteTreeNoFollow(const std::string& path);

}  // namespace morvane
