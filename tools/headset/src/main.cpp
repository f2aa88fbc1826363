// morvane-headset: the reference headset client as a command-line tool.
// Parses the command line and runs one command (cli/commands.h).
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"

int main(int argc, char** argv) {
  using namespace morvane_headset::cli;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_options(args);
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    std::cerr << "morvane-headset: " << usage->message << "\nrun 'morvane-headset --help' for the usage\n";
    return kExitUsage;
  }
  return run(std::get<Options>(parsed), std::cout, std::cerr);
}
