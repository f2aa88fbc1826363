/*
 * Creates a fresh folder under the system temporary directory, makes it the working directory
 * until the object is destroyed, then returns to the previous directory and deletes the folder.
 * Alongside sit helpers that read or write a whole file as bytes and check that a path exists.
 */
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvane::testing {

ScopedTempCwd::ScopedTempCwd() {
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern becomes the created folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedTempCwd::~ScopedTempCwd() {
  if (!previous_.empty()) (void)::chdir(previous_.c_str());
  std::error_code ec;
  // The root gets full owner rights back before removal, in case a test took them away.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace morvane::testing
