/*
 * Builds the metrics text for a scrape by appending, in a fixed order, the HTTP figures, the
 * thumbnail counters, the link figures, per-resource scan gauges and process figures to one
 * string. The HTTP figures write themselves into the string; everything after goes through a
 * MetricsWriter over that same string. A family header is written only when its data source
 * answered. The scan duration family is the exception: its header can appear with no samples under
 * it.
 */
#include "app_api/metrics.h"

#include <algorithm>
#include <string>
#include <vector>

#include "handlers.h"

namespace app_api::handlers {
namespace {

// Prometheus text exposition format, version 0.0.4, set as the response's content type below.
constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The link's figures; left out whole when the engine cannot tell (an
// older bridge).
void write_link(MetricsWriter& writer, const app_link::LinkEngine& engine) {
  const auto stats = engine.link_stats();
  // With no stats, none of the three families is written, so a scrape never shows a header without
  // samples here.
  if (!stats) return;
  writer.family("morvane_headsets_connected", "gauge", "Headsets connected now, by transport.");
  // Negative counts are clamped to 0 before the unsigned cast; otherwise -1 would wrap to 2^64-1.
  writer.sample("morvane_headsets_connected", {{"transport", "tcp"}},
                static_cast<std::uint64_t>(std::max<std::int64_t>(stats->tcp_headsets, 0)));
  writer.sample("morvane_headsets_connected", {{"transport", "udp"}},
                static_cast<std::uint64_t>(std::max<std::int64_t>(stats->udp_headsets, 0)));
  writer.family("morvane_video_bytes_sent_total", "counter", "Bytes of video sent to headsets.");
  // The counters are already unsigned and are passed through unchanged.
  writer.sample("morvane_video_bytes_sent_total", {}, stats->video_bytes_sent);
  writer.family("morvane_scan_passes_total", "counter", "Listings of shared folders built.");
  writer.sample("morvane_scan_passes_total", {}, stats->scan_passes);
}

// Per file or folder resource (label: the server's resource id) whose
// status the engine knows.
void write_scans(MetricsWriter& writer, const ApiState& state) {
  struct Known {
    std::string id;
    app_link::ScanStatus status;
  };
  // Statuses are gathered first so each family can be written as one header followed by all its
  // per-resource samples, instead of interleaving families resource by resource.
  std::vector<Known> known;
  for (const auto& resource : state.storage.list_resources()) {
    // Only file-folder resources with a link id can be asked for a scan status.
    if (resource.kind != app_core::ResourceKind::FileFolder || !resource.link_id) continue;
    if (auto status = state.engine.scan_status(*resource.link_id)) {
      known.push_back({std::to_string(resource.id), *status});
    }
  }
  // When no resource has a known status, no scan family is written at all.
  if (known.empty()) return;
  writer.family("morvane_scan_last_duration_seconds", "gauge",
                "Duration of the last build of a resource's listing, by resource id.");
  for (const auto& [id, status] : known) {
    // A resource with no recorded scan time gets no duration sample, though the family header is
    // already out.
    if (!status.last_scan_micros) continue;
    writer.sample("morvane_scan_last_duration_seconds", {{"resource", id}},
                  static_cast<double>(*status.last_scan_micros) / 1e6);
  }
  writer.family("morvane_scan_folders", "gauge", "Folders in a resource's listing (found so far while scanning).");
  for (const auto& [id, status] : known) {
    writer.sample("morvane_scan_folders", {{"resource", id}},
                  static_cast<std::uint64_t>(std::max<std::int64_t>(status.folders, 0)));
  }
  writer.family("morvane_scan_videos", "gauge", "Video files in a resource's listing (found so far while scanning).");
  for (const auto& [id, status] : known) {
    writer.sample("morvane_scan_videos", {{"resource", id}},
                  static_cast<std::uint64_t>(std::max<std::int64_t>(status.videos, 0)));
  }
}

// Each process figure is optional; one that cannot be read is simply left out, along with its
// header.
void write_process(MetricsWriter& writer) {
  if (auto resident = process_resident_bytes()) {
    writer.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    writer.sample("process_resident_memory_bytes", {}, *resident);
  }
  if (auto descriptors = process_open_descriptors()) {
    writer.family("process_open_fds", "gauge", "Number of open file descriptors.");
    writer.sample("process_open_fds", {}, *descriptors);
  }
}

}  // namespace

// On the blocking pool: it asks the SDK and reads /proc.
HttpReply metrics(const ApiState& state, RouteRequest&) {
  // State is captured by value so the deferred task does not depend on the request's lifetime.
  return HttpReply::defer([state] {
    std::string out;
    // The HTTP figures go in first; the writer built next appends after them in the same string.
    state.metrics->http.write(out);
    MetricsWriter writer(out);
    writer.family("morvane_thumbnail_runs_total", "counter", "Runs of ffmpeg to make a thumbnail.");
    // Relaxed loads are enough: each counter is read on its own and no ordering against other
    // memory is needed.
    writer.sample("morvane_thumbnail_runs_total", {}, state.metrics->thumbnails.runs.load(std::memory_order_relaxed));
    writer.family("morvane_thumbnail_failures_total", "counter", "Runs of ffmpeg that made no thumbnail.");
    writer.sample("morvane_thumbnail_failures_total", {},
                  state.metrics->thumbnails.failures.load(std::memory_order_relaxed));
    write_link(writer, state.engine);
    write_scans(writer, state);
    write_process(writer);
    HttpResponse response;
    response.content_type = kMetricsContentType;
    response.body = std::move(out);
    return response;
  });
}

}  // namespace app_api::handlers
