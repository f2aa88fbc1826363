// Running an outside program to completion. Programs are started from an
// argument vector with posix_spawnp, never through a shell, so no argument
// is ever interpreted.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace app_api {

struct ProcessRun {
  // 0 when the program ran and was waited for; otherwise the error number of
  // the step that failed: posix_spawnp (ENOENT: not found through PATH), or
  // creating the pipes, reading them or waiting. The rest is then empty.
  int error_number = 0;
  int wait_status = 0;     // as reported by waitpid
  bool timed_out = false;  // killed (with everything it started) at the time limit
  std::string out;         // everything the program wrote to standard output
  std::string err;         // and to standard error

  // Ran, exited by itself and with status 0.
  bool succeeded() const;
};

struct ProcessOptions {
  // A descriptor of ours the program gets as its descriptor 3 (so it can
  // open "/proc/self/fd/3"); -1 for none. Every other descriptor above 2 is
  // closed in the program, whether or not it is close-on-exec here.
  int pass_as_fd3 = -1;
  // The program, and any process it started in its process group, is killed
  // when it has not ended by then; zero means no limit.
  std::chrono::milliseconds time_limit{0};
};

// Starts argv[0], looked up through the PATH of this process, with `argv`
// as its arguments (argv[0] included) and this process's environment, in a
// process group of its own. Standard input reads /dev/null; standard output
// and standard error are collected (polled, so a program that fills one pipe
// while we wait on the other cannot stall); no other descriptor of this
// process reaches it but the one `options` passes. Returns after the
// program has exited, or was killed at the time limit, and been reaped.
// Blocks for as long as the program runs: call it off the request threads.
// Safe to call from several threads at once.
ProcessRun run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace app_api
