#include "atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace morvane {

std::string NormalizeSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

int64_t FileSizeOrMinusOne(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool WriteFileAtomic(const std::string& path, const void* data, int64_t length) {
  if (path.empty() || length < 0 || (length > 0 && data == nullptr)) return false;
  const std::string target = NormalizeSlashes(path);
  const std::string temporary = target + ".tmp";
  ::unlink(temporary.c_str());

  FILE* file = std::fopen(temporary.c_str(), "wbe");
  if (file == nullptr) return false;
  bool ok = true;
  if (length > 0) ok = std::fwrite(data, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
  ok = ok && std::fflush(file) == 0;
  ok = ok && ::fsync(fileno(file)) == 0;
  ok = (std::fclose(file) == 0) && ok;
  ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace morvane
