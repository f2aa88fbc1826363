// Running an outside program to completion. Programs are started from an
// argument vector with posix_spawnp, never through a shell, so no argument
// is ever interpreted.
#pragma once

#include <string>
#include <vector>

namespace app_api {

struct ProcessRun {
  // 0 when the program ran and was waited for; otherwise the error number of
  // the step that failed: posix_spawnp (ENOENT: not found through PATH), or
  // creating the pipes, reading them or waiting. The rest is then empty.
  int error_number = 0;
  int wait_status = 0;  // as reported by waitpid
  std::string out;      // everything the program wrote to standard output
  std::string err;      // and to standard error

  // Ran, exited by itself and with status 0.
  bool succeeded() const;
};

// Starts argv[0], looked up through the PATH of this process, with `argv`
// as its arguments (argv[0] included) and this process's environment.
// Standard input reads /dev/null; standard output and standard error are
// collected together (polled, so a program that fills one pipe while we
// wait on the other cannot stall); returns after the program has exited
// and been reaped. Blocks for as long as the program runs: call it on the
// blocking pool. Safe to call from several threads at once: the pipe ends
// are close-on-exec, so concurrent spawns do not inherit each other's.
ProcessRun run_process(const std::vector<std::string>& argv);

}  // namespace app_api
