#include "json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "app_core/log.h"

#include "app_core/thread_annotations.h"
#include "app_storage/storage.h"

namespace app_storage {
namespace {

namespace fs = std::filesystem;
using app_core::os_error_text;

// Closes the descriptor it holds when it goes out of scope; `close_now`
// reports the result for descriptors whose close must be checked.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  bool close_now() {
    // Linux releases the descriptor even when close fails, so never retry.
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

Error last_os_error() { return Error(os_error_text(errno)); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Folders whose file system answered a folder sync with "not supported";
// each is reported once per process.
app_core::Mutex g_unsynced_mutex;  // guards g_unsynced_folders
std::set<std::string> g_unsynced_folders APP_GUARDED_BY(g_unsynced_mutex);

// Makes the rename of `file` inside its folder durable. The rename has
// already put the new content in place, so nothing here can make the write
// fail: some network and FUSE volumes refuse to sync a folder at all
// (EINVAL, ENOTSUP), which is noted once per folder; any other failure is a
// warning that the change may not survive a power loss.
void sync_folder(const fs::path& file) {
  const fs::path folder = file.parent_path();
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid() && ::fsync(dir.get()) == 0) return;
  const int error = errno;
  if (error == EINVAL || error == ENOTSUP) {
    {
      app_core::MutexLock lock(g_unsynced_mutex);
      if (!g_unsynced_folders.insert(folder.native()).second) return;
    }
    LOG_INFO("app_storage", "the file system does not sync folders; writes there rely on the rename alone",
             {{"folder", folder}, {"error", os_error_text(error)}});
    return;
  }
  LOG_WARN("app_storage",
           "folder sync failed after the file was replaced; the new content is in place but may not survive a "
           "power loss",
           {{"path", file}, {"error", os_error_text(error)}});
}

// Replaces the content of `path` with `bytes` so that a reader (or a crash)
// sees either the old file or the new one, never a mix. The new file gets
// exactly `mode`, whatever a stale <path>.tmp or the umask had.
Status replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  Descriptor file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file.valid()) return last_os_error();

  bool written = ::fchmod(file.get(), mode) == 0 && write_all(file.get(), bytes) && ::fsync(file.get()) == 0 &&
                 file.close_now() && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!written) {
    Error error = last_os_error();
    ::unlink(tmp.c_str());  // best effort: the write already failed and that is what the caller must see
    return error;
  }
  sync_folder(path);
  return {};
}

}  // namespace

namespace detail {

bool has_metadata(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_file(const fs::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return last_os_error();
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace detail

Status save_json(const fs::path& path, const Json& value, unsigned mode) {
  auto text = app_core::to_pretty_text(value);
  if (!text) return std::move(text).error();
  return replace_file(path, *text, static_cast<mode_t>(mode))
      .context("write json failed: " + app_core::path_text(path));
}

}  // namespace app_storage
