// The commands of morvane-headset. Each runs one or more headset sessions
// against the server named in the options, writes its report to `out` and
// its errors to `err`, and returns the exit status. They block until done;
// throughput runs one thread per session and joins them before returning.
#pragma once

#include <ostream>
#include <string>

#include "morvane_headset/client.h"
#include "morvane_headset/resource_list.h"
#include "morvane_headset/result.h"
#include "options.h"

namespace morvane_headset::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Read handle of the one file a command plays on a connection.
inline constexpr std::int64_t kPlayHandle = 1;

int run(const Options& options, std::ostream& out, std::ostream& err);

// ---- Shared by the commands -------------------------------------------------

// A connected client past its hello, and the first resource list it got.
struct Session {
  Client client;
  ResourceList list;
  bool list_compressed = false;  // arrived in a compressed frame
};
// Connects over TCP, or starts a UDP session with --udp, and says hello.
Result<Session> start_session(const Options& options, const std::string& guid);

// One line of the counters of a UDP session ("udp: ..."); empty for TCP.
std::string udp_report(const Client& client);
// Writes the UDP line of a client to `err` when it goes out of scope.
class UdpReport {
 public:
  UdpReport(const Client& client, std::ostream& err) : client_(client), err_(err) {}
  ~UdpReport();
  UdpReport(const UdpReport&) = delete;
  UdpReport& operator=(const UdpReport&) = delete;

 private:
  const Client& client_;
  std::ostream& err_;
};

// The node of a file (not a folder) with this id.
Result<Node> find_file(const ResourceList& list, std::int32_t file_id);

// MB/s with MB = 10^6 bytes; 0 for an empty interval.
double megabytes_per_second(std::int64_t bytes, double seconds);

int run_list(const Options& options, std::ostream& out, std::ostream& err);
int run_download(const Options& options, std::ostream& out, std::ostream& err);
int run_verify(const Options& options, std::ostream& out, std::ostream& err);
int run_seek_test(const Options& options, std::ostream& out, std::ostream& err);
int run_hold(const Options& options, std::ostream& out, std::ostream& err);
int run_throughput(const Options& options, std::ostream& out, std::ostream& err);
int run_discover(const Options& options, std::ostream& out, std::ostream& err);
int run_probe(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace morvane_headset::cli
