// morvane-relay-sim: the relay simulator as a program, for manual lab use
// (inside network namespaces, or on loopback addresses). It prints one line
// per event until SIGINT or SIGTERM (or --seconds), then a summary.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "morvane_relay_sim/simulator.h"

namespace {

using namespace morvane_relay_sim;

// Written only by on_signal and polled by main's wait loop. volatile sig_atomic_t is the type the
// C++ standard lets a handler write and the loop reread on each pass.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr const char* kUsage = R"(usage: morvane-relay-sim [options]

Plays a relay server for remote-access tests: accepts the server's relay
links, records its registrations, keep-alives and port probes, assigns and
confirms server IDs, and answers headset lookups (tools/relay-sim/README.md).

options:
  --listen ADDR       numeric address to listen on; repeat for several
                      (default 127.0.0.2)
  --tcp-port P        relay TCP port (default 25524)
  --udp-port P        relay UDP port (default 25528)
  --probe-base P      first of the six probe ports (default 25532)
  --assign-id ID      the ID given to a server without one (default TEST1234)
  --no-assign         do not assign IDs
  --no-confirm        do not confirm registrations of a valid ID
  --silent            record everything, answer nothing
  --tcp-mode M        accept (default), ignore, stall or refuse
  --seconds S         stop after S seconds (default: at SIGINT or SIGTERM)
)";

// Parses with strtol in base 10 and accepts only a whole-string number from 1 to 65535. For
// example, "80x" fails because `end` stops at 'x', and "0" or "70000" fail on the range. `out` is
// written only on success.
bool port_value(const std::string& text, std::uint16_t& out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Prints the message and the usage text to stderr and returns 2, which main passes back as the
// exit status for bad arguments.
int usage_error(const std::string& message) {
  std::cerr << "morvane-relay-sim: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SimConfig config;
  // Cleared so that --listen replaces the default address instead of adding to it; the default
  // comes back when no --listen is given.
  config.addresses.clear();
  TcpMode mode = TcpMode::kAccept;
  double seconds = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The three bare flags are matched before this test, so any other argument that ends the
    // command line is an error.
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--no-assign") {
      config.assign_ids = false;
    } else if (arg == "--no-confirm") {
      config.confirm_ids = false;
    } else if (arg == "--silent") {
      config.silent = true;
    } else if (!has_value) {
      // The message tells an option missing its value (anything starting with "--") apart from a
      // stray word.
      return usage_error(arg.starts_with("--") ? arg + " needs a value or is unknown" : "unexpected '" + arg + "'");
    } else if (const std::string value = argv[++i]; arg == "--listen") {
      config.addresses.push_back(value);
    } else if (arg == "--tcp-port" || arg == "--udp-port" || arg == "--probe-base") {
      // The reference picks which config field port_value writes, so the three port options share
      // one check.
      std::uint16_t& port = arg == "--tcp-port"   ? config.tcp_port
                            : arg == "--udp-port" ? config.udp_port
                                                  : config.probe_base;
      if (!port_value(value, port)) return usage_error(arg + " wants a port from 1 to 65535, not '" + value + "'");
    } else if (arg == "--assign-id") {
      // Uses the same 4-to-15-character rule the simulator applies to IDs a server registers with.
      if (!valid_server_id(value)) return usage_error("--assign-id wants 4 to 15 characters, not '" + value + "'");
      config.assign_id = value;
    } else if (arg == "--tcp-mode") {
      if (value == "accept") {
        mode = TcpMode::kAccept;
      } else if (value == "ignore") {
        mode = TcpMode::kIgnore;
      } else if (value == "stall") {
        mode = TcpMode::kStall;
      } else if (value == "refuse") {
        mode = TcpMode::kRefuse;
      } else {
        return usage_error("--tcp-mode wants accept, ignore, stall or refuse, not '" + value + "'");
      }
    } else if (arg == "--seconds") {
      char* end = nullptr;
      seconds = std::strtod(value.c_str(), &end);
      // Only negative values are rejected, so -1 stands for "no limit" only as the default.
      // --seconds 0 prints the listen lines and stops at once.
      if (value.empty() || *end != '\0' || seconds < 0)
        return usage_error("--seconds wants a number, not '" + value + "'");
    } else {
      return usage_error("unknown option '" + arg + "'");
    }
  }
  if (config.addresses.empty()) config.addresses.push_back("127.0.0.2");

  Result<std::unique_ptr<RelaySimulator>> sim = RelaySimulator::start(config);
  if (!sim) {
    std::cerr << "morvane-relay-sim: " << sim.error() << '\n';
    return 1;
  }
  (*sim)->set_event_sink([](const std::string& line) { std::cout << line << std::endl; });
  // Applied after start() because set_tcp_mode hands the mode to the running I/O thread and waits
  // until it is applied. kAccept is already in force, so it is skipped.
  if (mode != TcpMode::kAccept) (*sim)->set_tcp_mode(mode);
  for (const std::string& address : config.addresses) {
    std::cout << "relay on " << address << ": tcp " << config.tcp_port << ", udp " << config.udp_port << ", probes "
              << config.probe_base << "-" << config.probe_base + kProbePorts - 1 << std::endl;
  }
  // Installed only after the simulator runs; a signal that arrives earlier ends the process with
  // the default action.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // When seconds is -1 this end lies in the past, but the loop tests seconds < 0 first and never
  // consults it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Polls every 50 ms, so a signal or the deadline is noticed within about that long.
  while (g_stop == 0 && (seconds < 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Snapshot copies for the summary. The simulator itself is stopped and its thread joined when
  // `sim` is destroyed on return.
  const auto links = (*sim)->links();
  const auto datagrams = (*sim)->datagrams();
  std::cout << "done: " << links.size() << " relay links, " << datagrams.size() << " datagrams" << std::endl;
  return 0;
}
