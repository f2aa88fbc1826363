// Counters behind GET /metrics, and the Prometheus text format (0.0.4) they
// are written in.
//
// Thread-safety: every counter is a relaxed atomic. Requests record on many
// threads at once without a lock; a reader may see one counter of a request
// moved and another not yet, which a scrape tolerates (each series only
// ever grows).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_api {

// Requests by route pattern and status, and their durations, for a bounded
// set of routes: each pattern takes a slot the first time it is seen (one
// allocation, claimed with a compare-and-swap), and later requests find it
// by comparing a few short strings. Requests that no route served, and
// routes beyond the first kRouteSlots, count as "other".
class HttpMetrics {
 public:
  static constexpr std::size_t kRouteSlots = 48;
  // Upper bounds of the duration histogram, in seconds (Prometheus's usual
  // ones: a request of the console takes milliseconds, a thumbnail seconds).
  static constexpr std::array<double, 11> kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  static constexpr std::string_view kOtherRoute = "other";

  HttpMetrics();
  ~HttpMetrics();
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;

  // `route` is the route's pattern, empty when no route served the request.
  void record(std::string_view route, unsigned status, std::chrono::nanoseconds elapsed);

  // The families morvane_http_requests_total and
  // morvane_http_request_duration_seconds.
  void write(std::string& out) const;

 private:
  struct Slot;
  Slot& slot_for(std::string_view route);

  std::unique_ptr<Slot[]> slots_;  // [0] is "other"; the rest are claimed once, in order of first use
};

// Runs of ffmpeg for thumbnails and how many of them failed.
struct ThumbnailCounters {
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint64_t> failures{0};
};

// What the server counts as it runs; shared by the HTTP layer and the
// handlers.
struct ServerMetrics {
  HttpMetrics http;
  ThumbnailCounters thumbnails;
};

// Writes one metric family in the Prometheus text format: its HELP and TYPE
// lines, then one line per sample. Label values are escaped (backslash,
// double quote, line feed); HELP text likewise (backslash, line feed).
class MetricsWriter {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string>>;

  explicit MetricsWriter(std::string& out) : out_(out) {}

  // `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);

 private:
  void start_sample(std::string_view name, const Labels& labels);
  std::string& out_;
};

// This process's resident memory in bytes (from /proc/self/statm) and its
// open file descriptors (entries of /proc/self/fd); absent where they cannot
// be read.
std::optional<std::uint64_t> process_resident_bytes();
std::optional<std::uint64_t> process_open_descriptors();

}  // namespace app_api
