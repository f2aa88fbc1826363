// Runs the real tamsel binary as a child process for black-box tests: a
// clean environment with the given variables, a working directory of the
// test's, standard output and standard error captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel_test {

class ServerProcess {
 public:
  // Starts `binary` in `working_dir` with exactly `environment` (plus PATH).
  ServerProcess(const std::string& binary, const std::filesystem::path& working_dir,
                const std::map<std::string, std::string>& environment);
  ~ServerProcess();  // kills the process if it still runs

  // Reads output until `predicate` holds for all standard output so far, or
  // the process exits, or `bound` passes. Returns whether it held.
  bool wait_for_stdout(const std::function<bool(const std::string&)>& predicate,
                       std::chrono::milliseconds bound = std::chrono::seconds(30));
  bool wait_for_line(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(30));

  void signal(int number);
  // Waits for the exit (up to `bound`) and returns the exit status, or
  // absent when it did not exit in time or died by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(30));

  // The process id, for reading /proc/<pid>.
  int pid() const { return pid_; }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

  // The port from "listening on <address>:<port>" once that line was seen.
  std::optional<unsigned> listening_port() const;

 private:
  void pump(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string stdout_;
  std::string stderr_;
};

// Asserts that each of `lines` appears in `text` after the previous one.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines);

// `text` percent-encoded for a query value (unreserved characters and '/'
// kept as they are).
std::string percent_encode(std::string_view text);

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tamsel_test
