#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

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

// Reads both pipes until both reach end of file. Returns 0 or an error
// number.
int drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  std::array<char, 65536> chunk;
  while (out_fd.value() >= 0 || err_fd.value() >= 0) {
    // A negative descriptor is ignored by poll.
    std::array<pollfd, 2> waiting{pollfd{out_fd.value(), POLLIN, 0}, pollfd{err_fd.value(), POLLIN, 0}};
    if (::poll(waiting.data(), waiting.size(), -1) < 0) {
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

ProcessRun run_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return failure(EINVAL);
  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  Fd out_read, out_write, err_read, err_write;
  if (int failed = make_pipe(out_read, out_write)) return failure(failed);
  if (int failed = make_pipe(err_read, err_write)) return failure(failed);

  SpawnSetup setup;
  // dup2 clears close-on-exec on the copies, so only these three reach the
  // program.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.value(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.value(), STDERR_FILENO);
  // The program starts with no blocked signals and SIGPIPE at its default,
  // whatever the server's threads have set for themselves.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (int failed = ::posix_spawnp(&pid, arguments[0], &setup.actions, &setup.attributes, arguments.data(), environ)) {
    return failure(failed);
  }
  // Our copies of the write ends must go, or the reads never see the end.
  out_write.close();
  err_write.close();

  ProcessRun run;
  const int read_error = drain(out_read, err_read, run.out, run.err);
  // Closing the pipes first lets a program we stopped reading from end on
  // SIGPIPE instead of blocking the wait below.
  out_read.close();
  err_read.close();
  while (::waitpid(pid, &run.wait_status, 0) < 0) {
    if (errno != EINTR) return failure(errno);
  }
  if (read_error != 0) return failure(read_error);
  return run;
}

}  // namespace app_api
