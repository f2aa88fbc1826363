/*
 * Starts a child program with its standard output and error sent into two pipes, then lets a test
 * read those pipes into in-memory strings while waiting for some text, for the exit, or for a time
 * limit. pump is the only place that reads the pipes. wait_for_stdout and wait_exit call it in
 * short slices and share exited_ and status_, so whichever one reaps the child records it and the
 * other never calls waitpid again. The destructor kills and reaps a child that was not reaped.
 * listening_port, expect_in_order and percent_encode work only on strings, and TempDir creates a
 * unique folder and removes it again.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace tamsel_test {

ServerProcess::ServerProcess(const std::string& binary, const std::filesystem::path& working_dir,
                             const std::map<std::string, std::string>& environment) {
  int out_pipe[2];
  int err_pipe[2];
  // Both pipes are close-on-exec, so at exec the child keeps only the dup2 copies on descriptors 1
  // and 2 and drops its extra copies of the write ends.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The directory change happens in the child before exec, so the test's own working directory
  // stays as it is.
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  std::vector<std::string> entries;
  // Only PATH is passed through from the test's environment, and only when the caller does not set
  // it; no other inherited variable reaches the child.
  if (const char* path = getenv("PATH"); path && !environment.contains("PATH")) entries.push_back(std::string("PATH=") + path);
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings held by entries, so entries must stay alive until posix_spawn
  // returns.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), nullptr};

  // posix_spawn does not search PATH, so binary must be a path to the file.
  const int spawned = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write ends closed, a read returns zero only after every holder of the
  // child's ends has closed them.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawn reports failure through its return value, not through errno.
  if (spawned != 0) throw std::runtime_error("spawn failed: " + binary);
}

ServerProcess::~ServerProcess() {
  // exited_ prevents a second kill or waitpid on a pid that was already reaped.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ServerProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // A timeout or a poll error returns without reading anything. Each ready pipe gets at most one
  // read per call, so large output needs several calls.
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP is included so a pipe whose writer closed is read as well; that read returns zero
    // and appends nothing.
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
  }
}

bool ServerProcess::wait_for_stdout(const std::function<bool(const std::string&)>& predicate,
                                    std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The predicate sees the whole output captured so far on every round, not only the newly arrived
  // bytes.
  while (!predicate(stdout_)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    pump(std::chrono::milliseconds(50));
    // Once the child has ended, one more immediate read and a last check decide the result,
    // instead of waiting out the bound.
    if (exited_) {
      pump(std::chrono::milliseconds(0));
      return predicate(stdout_);
    }
  }
  return true;
}

bool ServerProcess::wait_for_line(const std::string& text, std::chrono::milliseconds bound) {
  return wait_for_stdout([&](const std::string& out) { return out.find(text) != std::string::npos; }, bound);
}

void ServerProcess::signal(int number) { kill(pid_, number); }

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!exited_) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    // The deadline is checked only after a waitpid, so a child that has already ended is reported
    // even when the bound is zero.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pump(std::chrono::milliseconds(50));
  }
  // Drain what the process wrote before it ended.
  for (int i = 0; i < 100; ++i) {
    // Each round waits up to 10 ms. The loop ends at the first round that adds no bytes, and 100
    // rounds cap it for a writer that keeps going.
    const auto before = stdout_.size() + stderr_.size();
    pump(std::chrono::milliseconds(10));
    if (stdout_.size() + stderr_.size() == before) break;
  }
  // A child killed by a signal has no exit code, so this returns absent, the same as a timeout.
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

std::optional<unsigned> ServerProcess::listening_port() const {
  // The regex is built once. For "listening on host:8123" it captures 8123; the greedy \S* backs
  // off to the last colon, so a bracketed IPv6 host still yields the trailing port.
  static const std::regex pattern(R"(listening on \S*:(\d+))");
  std::smatch match;
  if (!std::regex_search(stdout_, match, pattern)) return std::nullopt;
  return static_cast<unsigned>(std::stoul(match[1]));
}

void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n--- output:\n" << text;
    // Each search starts after the end of the previous match, so {"a","a"} needs two separate
    // occurrences of "a".
    at = found + line.size();
  }
}

std::string percent_encode(std::string_view text) {
  // Unreserved characters and '/' stay literal and all other bytes are percent-encoded: "a b/c"
  // becomes "a%20b/c".
  boost::urls::grammar::lut_chars keep = boost::urls::unreserved_chars + '/';
  return boost::urls::encode(text, keep);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the name of the folder it
  // created.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tamsel_test
