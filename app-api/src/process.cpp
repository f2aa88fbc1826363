#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>

extern char** environ;

namespace app_api {
namespace {

// Closes a descriptor on scope exit unless it was already closed.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int& get() { return fd_; }
  int value() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

using Clock = std::chrono::steady_clock;

// Reads both pipes until both reach end of file, or until `deadline` (when
// set) passes. Returns 0, ETIMEDOUT at the deadline, or an error number.
int drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err, std::optional<Clock::time_point> deadline) {
  std::array<char, 65536> chunk;
  while (out_fd.value() >= 0 || err_fd.value() >= 0) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    // A negative descriptor is ignored by poll.
    std::array<pollfd, 2> waiting{pollfd{out_fd.value(), POLLIN, 0}, pollfd{err_fd.value(), POLLIN, 0}};
    const int ready = ::poll(waiting.data(), waiting.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || waiting[i].revents == 0) continue;
      Fd& fd = i == 0 ? out_fd : err_fd;
      const ssize_t n = ::read(fd.value(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) {
        fd.close();
      } else {
        (i == 0 ? out : err).append(chunk.data(), static_cast<std::size_t>(n));
      }
    }
  }
  return 0;
}

ProcessRun failure(int error_number) {
  ProcessRun run;
  run.error_number = error_number;
  return run;
}

// Both ends close-on-exec. Returns 0 or an error number.
int make_pipe(Fd& read_end, Fd& write_end) {
  std::array<int, 2> ends;
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return errno;
  read_end.get() = ends[0];
  write_end.get() = ends[1];
  return 0;
}

}  // namespace

bool ProcessRun::succeeded() const {
  return error_number == 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

ProcessRun run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return failure(EINVAL);
  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  Fd out_read, out_write, err_read, err_write;
  if (int failed = make_pipe(out_read, out_write)) return failure(failed);
  if (int failed = make_pipe(err_read, err_write)) return failure(failed);
  // The file actions below set up 0, 1 and 2 first: a descriptor to pass on
  // that sits there would be overwritten before it is copied to 3.
  Fd passed;
  int pass = options.pass_as_fd3;
  if (pass >= 0 && pass <= STDERR_FILENO) {
    passed.get() = ::fcntl(pass, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (passed.value() < 0) return failure(errno);
    pass = passed.value();
  }

  SpawnSetup setup;
  // dup2 clears close-on-exec on the copies (also on a descriptor copied
  // onto itself); then everything above them is closed in the child, so no
  // listener, client socket or SDK socket of the server reaches the program,
  // whether or not its own code opened it close-on-exec.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.value(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.value(), STDERR_FILENO);
  int first_closed = STDERR_FILENO + 1;
  if (pass >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, pass, first_closed);
    ++first_closed;
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed);
  // The program starts with no blocked signals and SIGPIPE at its default,
  // whatever the server's threads have set for themselves; in a process
  // group of its own, so the time limit can stop whatever it started too.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::optional<Clock::time_point> deadline;
  if (options.time_limit.count() > 0) deadline = Clock::now() + options.time_limit;
  pid_t pid = -1;
  if (int failed = ::posix_spawnp(&pid, arguments[0], &setup.actions, &setup.attributes, arguments.data(), environ)) {
    return failure(failed);
  }
  // Our copies of the write ends must go, or the reads never see the end.
  out_write.close();
  err_write.close();
  passed.close();

  ProcessRun run;
  const int read_error = drain(out_read, err_read, run.out, run.err, deadline);
  if (read_error == ETIMEDOUT) {
    // The whole group: a program that started helpers (or a shell script
    // that runs one) must not leave them holding the pipes or the video.
    ::kill(-pid, SIGKILL);
    run.timed_out = true;
  }
  // Closing the pipes first lets a program we stopped reading from end on
  // SIGPIPE instead of blocking the wait below.
  out_read.close();
  err_read.close();
  while (::waitpid(pid, &run.wait_status, 0) < 0) {
    if (errno != EINTR) return failure(errno);
  }
  if (read_error != 0 && !run.timed_out) return failure(read_error);
  return run;
}

}  // namespace app_api
