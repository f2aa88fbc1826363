/*
 * Writes files by filling "<path>.tmp" completely and then renaming it over the target, so the
 * target holds either the old contents or the new ones. WriteKeptFile wraps this and also prints
 * any failure to standard error. The two path helpers turn '\' into '/' and read a file's size.
 */
#include "atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morvane {

std::string NormalizeSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

int64_t FileSizeOrMinusOne(const std::string& path) {
  struct stat st {};
  // -1 covers an empty path, a missing file and any other stat failure alike, while a zero-byte
  // file gives 0.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool WriteFileAtomic(const std::string& path, const void* data, int64_t length) {
  if (path.empty() || length < 0 || (length > 0 && data == nullptr)) return false;
  const std::string target = NormalizeSlashes(path);
  const std::string temporary = target + ".tmp";
  ::unlink(temporary.c_str());

  // A temporary file left over from an earlier failed write was unlinked just above, so fopen
  // starts an empty file.
  FILE* file = std::fopen(temporary.c_str(), "wbe");
  if (file == nullptr) return false;
  bool ok = true;
  if (length > 0) ok = std::fwrite(data, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
  ok = ok && std::fflush(file) == 0;
  // fflush only hands the stdio buffer to the kernel; fsync puts the bytes on disk before the
  // rename makes them the target.
  ok = ok && ::fsync(fileno(file)) == 0;
  // errno is kept from the first failing step because fclose and unlink below may overwrite it; it
  // is put back before returning.
  int error = ok ? 0 : errno;
  // fclose runs even after a failure so the stream is released; its own error counts only when
  // every earlier step succeeded.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = error;
  }
  return ok;
}

bool WriteKeptFile(const std::string& path, const void* data, int64_t length) {
  if (WriteFileAtomic(path, data, length)) return true;
  const int error = errno;
  std::fprintf(stderr, "morvane: could not write %s: %s (the working directory must be writable and kept)\n",
               path.empty() ? "(no data folder)" : path.c_str(), std::strerror(error));
  return false;
}

}  // namespace morvane
