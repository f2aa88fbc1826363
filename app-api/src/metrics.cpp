#include "app_api/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace app_api {
namespace {

// Status codes counted one by one; anything outside (a handler's mistake)
// counts as the last one.
constexpr unsigned kFirstStatus = 100;
constexpr unsigned kStatusCount = 500;  // 100 to 599

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_number(std::string& out, double value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Backslash and line feed escaped, and the double quote too in label values
// (HELP text leaves it as it is).
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '"' && quote) {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

// One route's counters. `pattern` is set once, by the request that claims
// the slot, and never changes after: a reader that sees it non-null sees
// the text it points to (release/acquire). The slot owns that copy.
struct HttpMetrics::Slot {
  std::atomic<const std::string*> pattern{nullptr};
  std::array<std::atomic<std::uint64_t>, kStatusCount> statuses{};
  std::array<std::atomic<std::uint64_t>, kBuckets.size()> buckets{};  // not cumulative: each request in one
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> sum_nanos{0};

  ~Slot() { delete pattern.load(std::memory_order_relaxed); }
};

HttpMetrics::HttpMetrics() : slots_(std::make_unique<Slot[]>(kRouteSlots + 1)) {}

HttpMetrics::~HttpMetrics() = default;

HttpMetrics::Slot& HttpMetrics::slot_for(std::string_view route) {
  if (route.empty()) return slots_[0];
  std::unique_ptr<std::string> claim;  // made only when the route is new
  for (std::size_t i = 1; i <= kRouteSlots; ++i) {
    Slot& slot = slots_[i];
    const std::string* seen = slot.pattern.load(std::memory_order_acquire);
    if (seen == nullptr) {
      // Claim the free slot; the loser of a race for it looks at what the
      // winner put there and moves on if it is another route.
      if (!claim) claim = std::make_unique<std::string>(route);
      if (slot.pattern.compare_exchange_strong(seen, claim.get(), std::memory_order_acq_rel)) {
        claim.release();
        return slot;
      }
    }
    if (*seen == route) return slot;
  }
  return slots_[0];
}

void HttpMetrics::record(std::string_view route, unsigned status, std::chrono::nanoseconds elapsed) {
  Slot& slot = slot_for(route);
  const unsigned index =
      status >= kFirstStatus && status < kFirstStatus + kStatusCount ? status - kFirstStatus : kStatusCount - 1;
  slot.statuses[index].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  for (std::size_t b = 0; b < kBuckets.size(); ++b) {
    if (seconds <= kBuckets[b]) {
      slot.buckets[b].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  slot.count.fetch_add(1, std::memory_order_relaxed);
  slot.sum_nanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                           std::memory_order_relaxed);
}

void HttpMetrics::write(std::string& out) const {
  MetricsWriter writer(out);
  struct Seen {
    std::string route;
    const Slot* slot;
  };
  std::vector<Seen> seen;
  for (std::size_t i = 0; i <= kRouteSlots; ++i) {
    const Slot& slot = slots_[i];
    if (i == 0) {
      seen.push_back({std::string(kOtherRoute), &slot});
      continue;
    }
    const std::string* pattern = slot.pattern.load(std::memory_order_acquire);
    if (pattern == nullptr) break;  // slots are claimed in order
    seen.push_back({*pattern, &slot});
  }

  writer.family("morvane_http_requests_total", "counter", "HTTP requests answered, by route pattern and status.");
  for (const auto& [route, slot] : seen) {
    for (unsigned s = 0; s < kStatusCount; ++s) {
      const std::uint64_t count = slot->statuses[s].load(std::memory_order_relaxed);
      if (count == 0) continue;
      writer.sample("morvane_http_requests_total", {{"route", route}, {"status", std::to_string(kFirstStatus + s)}},
                    count);
    }
  }

  writer.family("morvane_http_request_duration_seconds", "histogram",
                "Time from a request's arrival to its answer being ready, by route pattern.");
  for (const auto& [route, slot] : seen) {
    const std::uint64_t count = slot->count.load(std::memory_order_relaxed);
    if (count == 0) continue;
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBuckets.size(); ++b) {
      cumulative += slot->buckets[b].load(std::memory_order_relaxed);
      std::string bound;
      append_number(bound, kBuckets[b]);
      writer.sample("morvane_http_request_duration_seconds_bucket", {{"route", route}, {"le", bound}}, cumulative);
    }
    // +Inf equals the count; read once so the two never disagree.
    writer.sample("morvane_http_request_duration_seconds_bucket", {{"route", route}, {"le", "+Inf"}},
                  std::max(count, cumulative));
    writer.sample("morvane_http_request_duration_seconds_sum", {{"route", route}},
                  static_cast<double>(slot->sum_nanos.load(std::memory_order_relaxed)) / 1e9);
    writer.sample("morvane_http_request_duration_seconds_count", {{"route", route}}, std::max(count, cumulative));
  }
}

void MetricsWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).push_back(' ');
  append_escaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).append(" ").append(type).push_back('\n');
}

void MetricsWriter::start_sample(std::string_view name, const Labels& labels) {
  out_.append(name);
  if (labels.empty()) {
    out_.push_back(' ');
    return;
  }
  out_.push_back('{');
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(label).append("=\"");
    append_escaped(out_, value, true);
    out_.push_back('"');
  }
  out_.append("} ");
}

void MetricsWriter::sample(std::string_view name, const Labels& labels, double value) {
  start_sample(name, labels);
  append_number(out_, value);
  out_.push_back('\n');
}

void MetricsWriter::sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  start_sample(name, labels);
  append_number(out_, value);
  out_.push_back('\n');
}

std::optional<std::uint64_t> process_resident_bytes() {
  // statm: total program size, then resident set size, both in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> process_open_descriptors() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return std::nullopt;
  std::uint64_t count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  // The iterator's own descriptor on /proc/self/fd is among the entries.
  return count > 0 ? count - 1 : 0;
}

}  // namespace app_api
