#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "app_api/extract.h"
#include "app_core/log.h"
#include "app_core/text.h"
#include "fs_paths.h"
#include "handlers.h"
#include "lowercase.h"

namespace app_api::handlers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_api::handlers::fs";

struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::string sort_key;  // name in lower case
};

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

app_core::Error os_error(int error_number) { return app_core::Error(app_core::os_error_text(error_number)); }

// Lists `folder` (canonical, inside the canonical `root`) in the order the
// file system returns its entries, without following links. Any failure to
// open or read the folder, or to learn an entry's own type, fails the whole
// listing; a failure to read an entry's metadata only leaves its size
// unknown.
app_core::Result<std::vector<FileEntry>> list_folder(const fs::path& root, const fs::path& folder) {
  auto opened = open_directory_within(root, folder);
  if (!opened) return std::move(opened).error();
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(*opened));
  if (!dir) {
    const int error = errno;
    ::close(*opened);
    return os_error(error);
  }
  const int dir_fd = ::dirfd(dir.get());
  std::string prefix = display_path(folder);
  if (!prefix.ends_with('/')) prefix.push_back('/');
  std::vector<FileEntry> entries;
  for (;;) {
    errno = 0;  // readdir tells the end from a failure only through errno
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return os_error(errno);
      break;
    }
    const std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;

    // Most file systems report the type with the entry; the others need an
    // lstat-like call, which then also gives the size.
    struct stat info;
    bool have_info = false;
    bool is_dir = entry->d_type == DT_DIR;
    bool is_regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
      have_info = true;
      is_dir = S_ISDIR(info.st_mode);
      is_regular = S_ISREG(info.st_mode);
    }
    // Only regular files show a size, so only they need their metadata.
    if (is_regular && !have_info) have_info = ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;

    FileEntry out;
    out.name = app_core::to_utf8_lossy(raw_name);
    // The same text as display_path(folder / raw_name): '/' never continues
    // a UTF-8 sequence, so the two sides convert independently.
    out.path = prefix;
    out.path.append(out.name);
    std::replace(out.path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), out.path.end(), '\\', '/');
    out.is_dir = is_dir;
    if (is_regular && have_info) out.size = static_cast<std::uint64_t>(info.st_size);
    out.sort_key = to_lower_unicode(out.name);
    entries.push_back(std::move(out));
  }
  return entries;
}

// Directories first, then by lower-case name as UTF-8 bytes; equal entries
// keep the listing order.
void sort_entries(std::vector<FileEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.sort_key < b.sort_key;
  });
}

app_core::Json to_json(const FileEntry& entry) {
  app_core::Json json = app_core::Json::object();
  json["name"] = entry.name;
  json["path"] = entry.path;
  json["is_dir"] = entry.is_dir;
  json["size"] = entry.size ? app_core::Json(*entry.size) : app_core::Json(nullptr);
  return json;
}

}  // namespace

HttpReply browse(const ApiState& state, RouteRequest& request) {
  static constexpr std::array<std::string_view, 1> kParams{"path"};
  std::map<std::string, std::string, std::less<>> params;
  if (auto rejection = query_params(request, kParams, params)) return *rejection;
  std::string path = params.contains("path") ? std::move(params["path"]) : std::string();

  return HttpReply::defer([state, path = std::move(path)] {
    // Resolved on every request, so a root mounted or replaced while the
    // server runs takes effect at once.
    auto root = resolve_directory(state.browse_root);
    if (!root) {
      LOG_WARN(kTarget, "browse root invalid", {{"browse_root", state.browse_root}, {"error", root.error().message()}});
      return ApiError::bad_request("browse root invalid: " + root.error().message()).response();
    }
    const std::string_view trimmed = app_core::trim_unicode(path);
    const fs::path requested = trimmed.empty() ? *root : normalize_requested_path(*root, trimmed);
    auto folder = resolve_directory(requested);
    if (!folder) {
      LOG_WARN(kTarget, "browse path invalid", {{"path", requested}, {"error", folder.error().message()}});
      return ApiError::bad_request("browse path invalid: " + folder.error().message()).response();
    }
    if (!is_within(*folder, *root)) return ApiError::bad_request(std::string(kOutsideBrowseRoot)).response();

    auto entries = list_folder(*root, *folder);
    if (!entries) return ApiError::internal(entries.error()).response();
    sort_entries(*entries);
    LOG_INFO(kTarget, "NAS path browsed", {{"path", *folder}, {"entries", entries->size()}});

    app_core::Json listed = app_core::Json::array();
    for (const auto& entry : *entries) listed.push_back(to_json(entry));
    const auto parent = calc_parent(*root, *folder);
    app_core::Json payload = app_core::Json::object();
    payload["root"] = display_path(*root);
    payload["current"] = display_path(*folder);
    payload["parent"] = parent ? app_core::Json(display_path(*parent)) : app_core::Json(nullptr);
    payload["entries"] = std::move(listed);
    return ok_response(std::move(payload));
  });
}

}  // namespace app_api::handlers
