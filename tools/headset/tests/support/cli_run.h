// Runs a morvane-headset command line in-process, as the program would,
// with both output streams captured.
#pragma once

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"

namespace morvane_headset::test {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline Outcome run_command_line(const std::vector<std::string>& args) {
  auto parsed = cli::parse_options(args);
  if (const auto* usage = std::get_if<cli::UsageError>(&parsed)) return {cli::kExitUsage, "", usage->message};
  std::ostringstream out;
  std::ostringstream err;
  const int status = cli::run(std::get<cli::Options>(parsed), out, err);
  return {status, out.str(), err.str()};
}

}  // namespace morvane_headset::test
