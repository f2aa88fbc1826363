// A FUSE file system for tests: mirrors a backing folder and refuses to sync
// directories with a chosen error, as some network and FUSE volumes do
// (fsync of a directory answering EINVAL or ENOTSUP). Files themselves sync
// normally.
//
//   fsync_refusing_fs EINVAL|ENOTSUP|EIO <backing folder> <mount point>
//
// Runs in the foreground until the mount point is unmounted (or SIGTERM).
// Needs /dev/fuse and the right to mount (root here).
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Set once in main before fuse_main starts, then read by every callback to turn a mount-relative
// path into a backing path.
std::string g_backing;
// Holds a positive errno value, which do_fsyncdir negates; main replaces this default with the
// name given in argv[1].
int g_refusal = EINVAL;

// FUSE paths start with "/" at the mount root, so a backing folder "/tmp/b" and path
// "/a/settings.json" give "/tmp/b/a/settings.json".
std::string real(const char* path) { return g_backing + path; }

// Turns libc's -1-and-errno convention into FUSE's negative errno; any non-negative result becomes
// 0, so it suits only calls whose success value is not needed.
int result(int value) { return value < 0 ? -errno : 0; }

int do_getattr(const char* path, struct stat* info, fuse_file_info*) {
  return result(::lstat(real(path).c_str(), info));
}

int do_access(const char* path, int mask) { return result(::access(real(path).c_str(), mask)); }

int do_mkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }

int do_unlink(const char* path) { return result(::unlink(real(path).c_str())); }

int do_rmdir(const char* path) { return result(::rmdir(real(path).c_str())); }

// Flagged renames such as RENAME_NOREPLACE or RENAME_EXCHANGE are refused with EINVAL; a plain
// rename, which replace_file uses, passes straight through.
int do_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return result(::rename(real(from).c_str(), real(to).c_str()));
}

// A non-null fi means the kernel is acting on an open file, so the backing descriptor stored by
// do_open or do_create is used instead of the path.
int do_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::chmod(real(path).c_str(), mode));
}

int do_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(real(path).c_str(), size));
}

// The backing descriptor stored in fi->fh is the one do_read, do_write, do_fsync and do_release
// later use.
int do_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int do_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

// pread at the kernel's offset keeps no file position here, so concurrent reads of one handle
// cannot disturb each other.
int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int do_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int do_release(const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }

// File syncs go to the backing descriptor and succeed normally; only directory syncs take the
// refusal.
int do_fsync(const char*, int, fuse_file_info* fi) { return result(::fsync(static_cast<int>(fi->fh))); }

// Only the inode and type are filled in and every entry is sent with offset 0, so the whole
// listing goes out in one call; a non-zero fill result means the kernel's buffer is full.
int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(real(path).c_str());
  if (dir == nullptr) return -errno;
  while (dirent* entry = ::readdir(dir)) {
    struct stat info {};
    info.st_ino = entry->d_ino;
    info.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &info, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

// The point of the whole file system.
int do_fsyncdir(const char*, int, fuse_file_info*) { return -g_refusal; }

}  // namespace

// Any wrong argument count or unknown error name exits with status 2 before anything is mounted.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s EINVAL|ENOTSUP|EIO <backing folder> <mount point>\n", argv[0]);
    return 2;
  }
  const std::string error = argv[1];
  if (error == "EINVAL") {
    g_refusal = EINVAL;
  } else if (error == "ENOTSUP") {
    g_refusal = ENOTSUP;
  } else if (error == "EIO") {
    g_refusal = EIO;
  } else {
    std::fprintf(stderr, "unknown error name %s\n", argv[1]);
    return 2;
  }
  g_backing = argv[2];

  // Zero-initialised, so every operation not assigned below stays null and FUSE answers it with
  // ENOSYS.
  fuse_operations operations{};
  operations.getattr = do_getattr;
  operations.access = do_access;
  operations.mkdir = do_mkdir;
  operations.unlink = do_unlink;
  operations.rmdir = do_rmdir;
  operations.rename = do_rename;
  operations.chmod = do_chmod;
  operations.truncate = do_truncate;
  operations.open = do_open;
  operations.create = do_create;
  operations.read = do_read;
  operations.write = do_write;
  operations.release = do_release;
  operations.fsync = do_fsync;
  operations.readdir = do_readdir;
  operations.fsyncdir = do_fsyncdir;

  // Foreground, one thread; the kernel checks permissions as on a local disk.
  char* fuse_argv[] = {argv[0],
                       argv[3],
                       const_cast<char*>("-f"),
                       const_cast<char*>("-s"),
                       const_cast<char*>("-o"),
                       const_cast<char*>("default_permissions"),
                       nullptr};
  // The count 6 covers the entries before the terminating nullptr; fuse_main mounts argv[3] and
  // returns only after the mount ends.
  return fuse_main(6, fuse_argv, &operations, nullptr);
}
