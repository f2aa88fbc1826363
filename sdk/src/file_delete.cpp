// The walk holds one open folder per level on an explicit stack and works
// only through descriptors (openat, fstatat, unlinkat with O_NOFOLLOW and
// AT_SYMLINK_NOFOLLOW), so a link swapped in for a folder while the walk
// runs is removed as a link, never entered.
#include "file_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

struct OpenFolder {
  DIR* dir;
  std::string name;  // entry name in the parent folder
};

constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens folder `name` below `parentFd` as a stream; null when it is not a
// folder any more or cannot be opened.
DIR* OpenFolderAt(int parentFd, const char* name) {
  const int fd = ::openat(parentFd, name, kFolderOpenFlags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

}  // namespace

bool DeleteTreeNoFollow(const std::string& path) {
  if (path.empty()) return false;
  struct stat root {};
  if (::lstat(path.c_str(), &root) != 0) return false;
  if (!S_ISDIR(root.st_mode)) return ::unlink(path.c_str()) == 0;

  DIR* top = OpenFolderAt(AT_FDCWD, path.c_str());
  if (top == nullptr) return false;
  std::vector<OpenFolder> stack{{top, path}};
  while (!stack.empty()) {
    DIR* dir = stack.back().dir;
    const int dirFd = ::dirfd(dir);
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const std::string name = stack.back().name;
      ::closedir(dir);
      stack.pop_back();
      const int parentFd = stack.empty() ? AT_FDCWD : ::dirfd(stack.back().dir);
      ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    const char* name = entry->d_name;
    if ((name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0')) continue;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dirFd, name, 0);
      continue;
    }
    if (st.st_dev != root.st_dev || static_cast<int>(stack.size()) >= kMaxDeleteDepth) continue;
    if (DIR* child = OpenFolderAt(dirFd, name); child != nullptr) stack.push_back({child, name});
  }
  struct stat after {};
  return ::lstat(path.c_str(), &after) != 0;
}

}  // namespace morvane
