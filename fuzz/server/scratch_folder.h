// A scratch folder for one fuzz program, removed when the program exits
// normally (a crash leaves it behind for a look). It is made under /dev/shm
// when that is there: the store syncs every file it writes, which costs
// nothing on tmpfs and would otherwise dominate every run.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_server {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name) {
    std::error_code error;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, error)) base = std::filesystem::temp_directory_path();
    std::string pattern = (base / ("morvane-fuzz-" + name + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("scratch folder");
      std::abort();
    }
    path_ = pattern;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Stops the program with `what` when an invariant does not hold; libFuzzer
// reports the abort with the input that caused it.
inline void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz_server
