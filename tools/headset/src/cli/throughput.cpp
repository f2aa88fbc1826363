// throughput: streams a file over one or more sessions (one thread each)
// for a while, starting over with a seek at every end of file, and reports
// MB/s and the time to the first byte after the open and after a seek.
#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

#include "commands.h"
#include "morvane_headset/player.h"

namespace morvane_headset::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the time elapsed since `start` on the steady clock in milliseconds, keeping the
// fraction, so sub-millisecond first-byte times are not rounded to zero.
double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each session thread fills only its own slot of the vector in run_throughput, which reads the
// slots only after every thread is joined.
struct SessionReport {
  std::string error;  // empty on success
  std::int64_t bytes = 0;
  double seconds = 0;
  double ttfb_open_ms = 0;
  // One entry per timed_restart that got its first chunk; stream_for adds at least one whenever it
  // succeeds.
  std::vector<double> ttfb_seek_ms;
  std::string udp;  // counters of a UDP session

  double mbps() const { return megabytes_per_second(bytes, seconds); }
  // Zero when there was no seek avoids dividing by zero; for example {2.0, 4.0} gives 3.0.
  double mean_seek_ms() const {
    if (ttfb_seek_ms.empty()) return 0;
    return std::accumulate(ttfb_seek_ms.begin(), ttfb_seek_ms.end(), 0.0) / static_cast<double>(ttfb_seek_ms.size());
  }
};

// Plays until the next chunk of the current stream (not a stale one) has come.
Status first_chunk(Player& player, std::chrono::milliseconds timeout, std::int64_t& bytes) {
  // Stale chunks are consumed without being counted; only the first non-stale chunk adds its size
  // to `bytes` and ends the wait, and a failure ends it at once.
  for (;;) {
    PlayStep step = player.next(timeout);
    if (const auto* failure = std::get_if<PlayFailure>(&step)) return Status::failure(failure->message);
    const auto& data = std::get<PlayData>(step);
    if (!data.stale) {
      bytes += static_cast<std::int64_t>(data.data.size());
      return {};
    }
  }
}

// Seeks to 0 and times the first chunk at the new position.
Status timed_restart(Player& player, std::chrono::milliseconds timeout, SessionReport& report, std::int64_t& bytes) {
  // The clock starts before the seek is sent, so the time includes sending it.
  const auto sent = Clock::now();
  if (Status sought = player.seek(0); !sought) return sought;
  if (Status first = first_chunk(player, timeout, bytes); !first) return first;
  // Recorded only after both the seek and its first chunk succeeded.
  report.ttfb_seek_ms.push_back(milliseconds_since(sent));
  return {};
}

Status stream_for(const Options& options, Player& player, SessionReport& report) {
  const auto opened = Clock::now();
  if (Status sent = player.open(options.large); !sent) return sent;
  if (Status first = first_chunk(player, options.timeout, report.bytes); !first) return first;
  report.ttfb_open_ms = milliseconds_since(opened);

  // The stop time counts from the open, so the open's latency is part of the measured run; for
  // example options.seconds 2.5 stops 2.5 s after the open.
  const auto stop =
      opened + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  while (Clock::now() < stop) {
    // Each end of file starts the file over from 0; timed_restart adds that first chunk to the
    // byte count.
    if (player.at_end()) {
      if (Status restarted = timed_restart(player, options.timeout, report, report.bytes); !restarted) return restarted;
      continue;
    }
    PlayStep step = player.next(options.timeout);
    if (const auto* failure = std::get_if<PlayFailure>(&step)) return Status::failure(failure->message);
    const auto& data = std::get<PlayData>(step);
    if (!data.stale) report.bytes += static_cast<std::int64_t>(data.data.size());
  }
  // Taken before the extra seek below, so that seek never lowers the MB/s.
  report.seconds = std::chrono::duration<double>(Clock::now() - opened).count();
  // A run too short to reach the end still measures one seek, outside the byte count.
  if (report.ttfb_seek_ms.empty()) {
    std::int64_t uncounted = 0;
    // Its bytes go into a throwaway counter, so report.bytes still matches report.seconds.
    if (Status restarted = timed_restart(player, options.timeout, report, uncounted); !restarted) return restarted;
  }
  return {};
}

// Errors go into report.error rather than a Status, so every thread yields a report with its UDP
// counters.
SessionReport run_session(const Options& options, const std::string& guid) {
  SessionReport report;
  Result<Session> session = start_session(options, guid);
  // A failed session carries its status into `file`, so one branch reports both failures.
  Result<Node> file = session ? find_file(session->list, options.file_id) : Result<Node>(session.status());
  if (!file) {
    report.error = file.error();
    return report;
  }
  if (file->size == 0) {
    report.error = "file id " + std::to_string(options.file_id) + " is empty";
    return report;
  }
  Player player(session->client, kPlayHandle, options.file_id, file->size, options.window_bytes());
  if (Status streamed = stream_for(options, player, report); !streamed) report.error = streamed.message();
  // The counters are collected whether or not streaming failed.
  report.udp = udp_report(session->client);
  return report;
}

std::string fixed(double value, int decimals) {
  char text[64];
  // 64 characters hold any value printed here; for example fixed(3.14159, 1) gives "3.1".
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

int run_throughput(const Options& options, std::ostream& out, std::ostream& err) {
  std::vector<SessionReport> reports(static_cast<std::size_t>(options.sessions));
  // A single session runs on the calling thread with the guid as given; with more sessions each
  // thread's guid gets a suffix, "-1", "-2" and so on.
  if (options.sessions == 1) {
    reports[0] = run_session(options, options.guid);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      threads.emplace_back(
          [&options, &reports, i] { reports[i] = run_session(options, options.guid + "-" + std::to_string(i + 1)); });
    }
    for (std::thread& thread : threads) thread.join();
  }

  bool failed = false;
  double total_mbps = 0;
  double open_ms = 0;
  double seek_ms = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const SessionReport& report = reports[i];
    // UDP counters are printed even for a session that failed.
    if (!report.udp.empty()) err << "session " << i + 1 << ": " << report.udp << '\n';
    if (!report.error.empty()) {
      err << "session " << i + 1 << ": " << report.error << '\n';
      failed = true;
      continue;
    }
    out << "session " << i + 1 << ": " << report.bytes << " bytes in " << fixed(report.seconds, 3) << " s, "
        << fixed(report.mbps(), 1) << " MB/s; first byte " << fixed(report.ttfb_open_ms, 3) << " ms after the open, "
        << fixed(report.mean_seek_ms(), 3) << " ms after a seek (mean of " << report.ttfb_seek_ms.size() << ")\n";
    // Rates add up across sessions, while the open and seek times are summed here and divided by
    // the session count below.
    total_mbps += report.mbps();
    open_ms += report.ttfb_open_ms;
    seek_ms += report.mean_seek_ms();
  }
  // Any failed session suppresses the totals and the RESULT line.
  if (failed) return kExitFailure;
  const auto count = static_cast<double>(reports.size());
  out << "total: " << fixed(total_mbps, 1) << " MB/s over " << reports.size() << " sessions\n";
  out << "RESULT mbps=" << fixed(total_mbps, 1) << " ttfb_open_ms=" << fixed(open_ms / count, 3)
      << " ttfb_seek_ms=" << fixed(seek_ms / count, 3) << '\n';
  return kExitOk;
}

}  // namespace morvane_headset::cli
