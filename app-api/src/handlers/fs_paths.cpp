/*
 * Path handling for the browse root. Client text is joined to the root and canonicalized with
 * realpath. The result is checked as a directory, then checked for containment component by
 * component. A target is opened by walking down from the root with openat, without following
 * links. Callers canonicalize first, check is_within, then open; open_within relies on both.
 */
#include "fs_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app_core/text.h"

namespace app_api::handlers {

namespace fs = std::filesystem;

fs::path normalize_requested_path(const fs::path& root, std::string_view text) {
  fs::path requested(text);
  // With root "/srv": "movies" becomes "/srv/movies", while "/etc" stays "/etc" for is_within to
  // refuse later.
  if (requested.is_absolute()) return requested;
  return root / requested;
}

std::string display_path(const fs::path& path) {
  std::string text = app_core::path_text(path);
  // "a\b" is shown as "a/b".
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

app_core::Result<fs::path> canonical_path(const fs::path& path) {
  // The C interface would silently cut the path at the NUL.
  if (path.native().find('\0') != std::string::npos) return app_core::Error(app_core::os_error_text(EINVAL));
  // With a null buffer, realpath allocates the result; the unique_ptr releases it with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return app_core::Error(app_core::os_error_text(errno));
  return fs::path(resolved.get());
}

app_core::Result<fs::path> resolve_directory(const fs::path& path) {
  auto resolved = canonical_path(path);
  if (!resolved) return resolved;
  struct stat info;
  // stat follows links, but the path is already canonical, so it sees the final target.
  if (::stat(resolved->c_str(), &info) != 0) return app_core::Error(app_core::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return app_core::Error("not a directory");
  return resolved;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto at = path.begin();
  for (const auto& component : root) {
    // A path shorter than the root runs out first: "/x" is not within "/x/shared". Equal paths
    // count as within.
    if (at == path.end() || *at != component) return false;
    ++at;
  }
  return true;
}

app_core::Result<int> open_within(const fs::path& root, const fs::path& path, int flags) {
  // A path equal to the root gives ".", which the loop drops; parts is then empty and the root
  // itself is opened with `flags`.
  const fs::path below = path.lexically_relative(root);
  std::vector<fs::path> parts;
  for (const auto& part : below) {
    if (part != "." && !part.empty()) parts.push_back(part);
  }
  // Folders on the way are only passed through: O_PATH needs no permission
  // beyond the search permission a path lookup needs anyway.
  int fd = ::open(root.c_str(), (parts.empty() ? flags : O_PATH | O_DIRECTORY) | O_CLOEXEC);
  if (fd < 0) return app_core::Error(app_core::os_error_text(errno));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const int mode = i + 1 == parts.size() ? flags : O_PATH | O_DIRECTORY;
    const int next = ::openat(fd, parts[i].c_str(), mode | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (next < 0) return app_core::Error(app_core::os_error_text(error));
    fd = next;
  }
  return fd;
}

app_core::Result<int> open_directory_within(const fs::path& root, const fs::path& folder) {
  return open_within(root, folder, O_RDONLY | O_DIRECTORY);
}

std::optional<fs::path> calc_parent(const fs::path& root, const fs::path& current) {
  // Compares components, so the root itself has no parent.
  if (std::equal(current.begin(), current.end(), root.begin(), root.end())) return std::nullopt;
  // "/" is its own parent in std::filesystem; it has none here.
  if (!current.has_relative_path()) return std::nullopt;
  fs::path parent = current.parent_path();
  // With root "/srv", "/srv/a" gives "/srv"; a parent that leaves the root gives none.
  if (!is_within(parent, root)) return std::nullopt;
  return parent;
}

}  // namespace app_api::handlers
