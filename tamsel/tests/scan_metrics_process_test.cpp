// The scan status (GET /v1/scan) and the metrics (GET /metrics) through the
// real tamsel with the real bridge and SDK, in a private network namespace:
// a large tree being scanned, a restart that loads it from the cache, and
// counters that move with requests, thumbnails and headset sessions over
// TCP and UDP.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "headset_fixture.h"

extern char** environ;

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The Prometheus text format, read strictly: every sample line is
// `name{labels} value` (labels optional) and belongs to a family announced
// by a HELP and a TYPE line before it.

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Scrape {
  std::map<std::string, std::string> types;  // family -> type
  std::vector<Sample> samples;
  std::vector<std::string> problems;  // what does not follow the format

  // The value of the one sample of `name` with exactly `labels`; absent when none.
  std::optional<double> value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& sample : samples) {
      if (sample.name == name && sample.labels == labels) return sample.value;
    }
    return std::nullopt;
  }
  double value_or_zero(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    return value(name, labels).value_or(0);
  }
};

bool metric_name(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; });
}

// The family a sample belongs to: histograms own their _bucket, _sum and
// _count series.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  if (types.count(name)) return name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s(suffix);
    if (name.size() > s.size() && name.ends_with(s)) {
      const std::string base = name.substr(0, name.size() - s.size());
      if (auto it = types.find(base); it != types.end() && it->second == "histogram") return base;
    }
  }
  return {};
}

// Reads `{a="x",b="y\"z"}` from `text` at `at` into `labels`; false when malformed.
bool read_labels(const std::string& text, std::size_t& at, std::map<std::string, std::string>& labels) {
  ++at;  // '{'
  while (at < text.size() && text[at] != '}') {
    const auto equals = text.find('=', at);
    if (equals == std::string::npos || equals + 1 >= text.size() || text[equals + 1] != '"') return false;
    const std::string label = text.substr(at, equals - at);
    if (!metric_name(label)) return false;
    std::string value;
    std::size_t i = equals + 2;
    for (; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') {
        if (++i >= text.size()) return false;
        if (text[i] == 'n') {
          value.push_back('\n');
        } else if (text[i] == '\\' || text[i] == '"') {
          value.push_back(text[i]);
        } else {
          return false;
        }
      } else {
        value.push_back(text[i]);
      }
    }
    if (i >= text.size()) return false;
    if (!labels.emplace(label, value).second) return false;  // a label twice
    at = i + 1;
    if (at < text.size() && text[at] == ',') ++at;
  }
  if (at >= text.size()) return false;
  ++at;  // '}'
  return true;
}

Scrape parse_metrics(const std::string& text) {
  Scrape scrape;
  std::set<std::string> helped;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.starts_with("# HELP ")) {
      std::istringstream words(line.substr(7));
      std::string name;
      words >> name;
      if (!helped.insert(name).second) scrape.problems.push_back("second HELP: " + line);
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name, type, rest;
      words >> name >> type >> rest;
      if (!helped.count(name)) scrape.problems.push_back("TYPE before HELP: " + line);
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped") {
        scrape.problems.push_back("unknown type: " + line);
      }
      if (type == "counter" && !name.ends_with("_total")) scrape.problems.push_back("counter without _total: " + line);
      if (!rest.empty() || !scrape.types.emplace(name, type).second) scrape.problems.push_back("bad TYPE: " + line);
      continue;
    }
    if (line.starts_with("#")) continue;
    Sample sample;
    std::size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    sample.name = line.substr(0, at);
    bool good = metric_name(sample.name);
    if (good && at < line.size() && line[at] == '{') good = read_labels(line, at, sample.labels);
    good = good && at < line.size() && line[at] == ' ';
    if (good) {
      const std::string number = line.substr(at + 1);
      try {
        std::size_t used = 0;
        sample.value = number == "+Inf" ? HUGE_VAL : std::stod(number, &used);
        good = number == "+Inf" || used == number.size();
      } catch (const std::exception&) {
        good = false;
      }
    }
    if (!good) {
      scrape.problems.push_back("malformed sample: " + line);
      continue;
    }
    if (family_of(sample.name, scrape.types).empty()) {
      scrape.problems.push_back("sample without HELP and TYPE: " + line);
    }
    scrape.samples.push_back(std::move(sample));
  }
  return scrape;
}

std::string problems_of(const Scrape& scrape) {
  std::string text;
  for (const auto& problem : scrape.problems) text += problem + "\n";
  return text;
}

// Polls until `done` holds (bounded), sleeping `pause` between tries.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = kScanBound,
                std::chrono::milliseconds pause = 50ms) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
  }
  return done();
}

// A child process (no shell) that is killed and reaped when this goes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class ScanMetricsProcess : public HeadsetProcess {
 protected:
  json scan_entry(std::uint64_t id) {
    const HttpAnswer answer = http(port_, "GET", "/v1/scan");
    EXPECT_EQ(answer.status, 200) << answer.raw;
    for (const auto& entry : answer.body["resources"]) {
      if (entry["id"] == id) return entry;
    }
    return nullptr;
  }

  Scrape scrape() {
    const HttpAnswer answer = http(port_, "GET", "/metrics");
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_NE(answer.raw.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer.raw;
    const auto body = answer.raw.find("\r\n\r\n");
    Scrape parsed = parse_metrics(body == std::string::npos ? "" : answer.raw.substr(body + 4));
    EXPECT_TRUE(parsed.problems.empty()) << problems_of(parsed) << answer.raw;
    return parsed;
  }
};

// A tree large enough that its first scan takes a while: the status shows
// it being scanned with counts that only grow, then built with the exact
// counts; URL resources are not listed. After a restart the unchanged tree
// comes from the cache.
TEST_F(ScanMetricsProcess, ALargeFolderShowsItsScanAndThenItsCountsAndComesFromTheCacheAfterARestart) {
  constexpr int kFolders = 400;
  constexpr int kVideosPerFolder = 150;
  const fs::path big = shared() / "big";
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = big / ("season-" + std::to_string(f));
    fs::create_directories(folder);
    for (int v = 0; v < kVideosPerFolder; ++v) {
      std::ofstream(folder / ("episode-" + std::to_string(v) + ".mp4")) << 'x';
    }
    std::ofstream(folder / "notes.txt") << "not a video";
  }
  fs::create_directories(big / "empty");
  constexpr std::int64_t kVideos = std::int64_t{kFolders} * kVideosPerFolder;

  launch();
  ASSERT_EQ(http(port_, "POST", "/v1/resources/url", json{{"url", "https://example.invalid/a.mp4"}}.dump()).status,
            200);
  const std::uint64_t id = share(big);
  ASSERT_NE(id, 0u);

  std::vector<std::int64_t> scanning_counts;
  json last;
  const bool built = eventually(
      [&] {
        last = scan_entry(id);
        if (last.is_null()) return false;
        if (last["state"] == "scanning") scanning_counts.push_back(last["videos"].get<std::int64_t>());
        return last["state"] == "built";
      },
      120s, 5ms);
  ASSERT_TRUE(built) << last.dump();
  ASSERT_FALSE(scanning_counts.empty()) << "the scan was never seen running";
  EXPECT_TRUE(std::is_sorted(scanning_counts.begin(), scanning_counts.end()));
  EXPECT_LT(scanning_counts.front(), kVideos);
  EXPECT_EQ(last["folders"], kFolders) << last.dump();  // the empty folder is not listed
  EXPECT_EQ(last["videos"], kVideos) << last.dump();
  EXPECT_TRUE(last["last_scan_ms"].is_number_integer()) << last.dump();
  const HttpAnswer all = http(port_, "GET", "/v1/scan");
  EXPECT_EQ(all.body["resources"].size(), 1u) << all.raw;  // the URL resource has no scan

  shut_down();
  launch();
  json again;
  ASSERT_TRUE(eventually([&] {
    again = scan_entry(id);
    return !again.is_null() && again["state"] != "waiting" && again["state"] != "scanning";
  })) << again.dump();
  EXPECT_EQ(again["state"], "cached") << again.dump();
  EXPECT_EQ(again["videos"], kVideos) << again.dump();
  EXPECT_EQ(again["folders"], kFolders) << again.dump();
}

// The metrics text follows the format and its counters move with traffic:
// requests by route pattern (never the raw path), thumbnail runs and
// failures, headsets by transport while sessions are open, the bytes
// streamed, and the scan figures of the shared folder.
TEST_F(ScanMetricsProcess, MetricsFollowTheFormatAndMoveWithTraffic) {
  const fs::path clips = shared() / "clips";
  const std::string content = distinct_bytes(6 * kMiB, 3);
  write_file(clips / "Clip.mp4", content);
  write_file(clips / "Broken.mp4", "not a video at all");
  const bool have_ffmpeg =
      std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=2:size=64x48:rate=10 -y " +
                   (clips / "Real.mp4").string())
                      .c_str()) == 0;
  launch();
  const std::uint64_t id = share(clips);
  ASSERT_NE(id, 0u);
  mh::ResourceList list;
  ASSERT_TRUE(await_shares({clips}, list));
  const std::int32_t clip = id_of(list, clips / "Clip.mp4");
  ASSERT_NE(clip, 0);

  const Scrape before = scrape();
  const std::map<std::string, std::string> health{{"route", "/v1/health"}, {"status", "200"}};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(http(port_, "GET", "/v1/health").status, 200);
  EXPECT_EQ(http(port_, "DELETE", "/v1/resources/424242").status, 404);
  EXPECT_EQ(http(port_, "GET", "/no/such/page").status, 404);
  EXPECT_EQ(http(port_, "GET", "/v1/media/thumbnail?path=" + percent_encode((clips / "Broken.mp4").string())).status,
            503);
  if (have_ffmpeg) {
    EXPECT_EQ(http(port_, "GET", "/v1/media/thumbnail?path=" + percent_encode((clips / "Real.mp4").string())).status,
              200);
  }
  const Scrape after = scrape();

  EXPECT_EQ(after.value_or_zero("morvane_http_requests_total", health) -
                before.value_or_zero("morvane_http_requests_total", health),
            3);
  EXPECT_EQ(
      after.value_or_zero("morvane_http_requests_total", {{"route", "/v1/resources/:id"}, {"status", "404"}}) -
          before.value_or_zero("morvane_http_requests_total", {{"route", "/v1/resources/:id"}, {"status", "404"}}),
      1);
  EXPECT_GE(after.value_or_zero("morvane_http_requests_total", {{"route", "other"}, {"status", "404"}}), 1);
  EXPECT_GE(after.value_or_zero("morvane_http_requests_total", {{"route", "/metrics"}, {"status", "200"}}), 1);
  for (const auto& sample : after.samples) {
    if (sample.labels.count("route")) {
      EXPECT_EQ(sample.labels.at("route").find("424242"), std::string::npos) << "a raw path as a label";
      EXPECT_EQ(sample.labels.at("route").find("/no/such"), std::string::npos) << "a raw path as a label";
    }
  }
  EXPECT_GE(after.value_or_zero("morvane_http_request_duration_seconds_count", {{"route", "/v1/health"}}), 3);
  EXPECT_EQ(after.types.at("morvane_http_request_duration_seconds"), "histogram");
  EXPECT_EQ(after.value_or_zero("morvane_thumbnail_failures_total") -
                before.value_or_zero("morvane_thumbnail_failures_total"),
            1);
  EXPECT_EQ(after.value_or_zero("morvane_thumbnail_runs_total") - before.value_or_zero("morvane_thumbnail_runs_total"),
            have_ffmpeg ? 2 : 1);

  // The shared folder's scan figures, by the server's resource id.
  const std::map<std::string, std::string> resource{{"resource", std::to_string(id)}};
  EXPECT_EQ(after.value("morvane_scan_videos", resource), have_ffmpeg ? 3 : 2);
  EXPECT_EQ(after.value("morvane_scan_folders", resource), 0);
  EXPECT_TRUE(after.value("morvane_scan_last_duration_seconds", resource).has_value());
  EXPECT_GE(after.value_or_zero("morvane_scan_passes_total"), 1);
  EXPECT_GT(after.value_or_zero("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(after.value_or_zero("process_open_fds"), 3);

  // A headset over TCP streaming a stretch of the clip, and one over UDP
  // holding a file open, both connected at once.
  const std::map<std::string, std::string> tcp{{"transport", "tcp"}};
  const std::map<std::string, std::string> udp{{"transport", "udp"}};
  const double bytes_before = after.value_or_zero("morvane_video_bytes_sent_total");
  mh::Client client = connect_headset("metrics-tcp", mh::SessionTag{});
  ASSERT_TRUE(await_list(client, [](const mh::ResourceList&) { return true; }));
  mh::Player player(client, 1, clip, static_cast<std::int64_t>(content.size()), 2 * kMiB);
  ASSERT_TRUE(ok(player.open(false)));
  ASSERT_TRUE(play_until(player, content, 4 * kMiB));
  Child udp_headset({MORVANE_HEADSET_BINARY, "--host", kHeadsetServer, "--udp", "--guid", "metrics-udp", "hold",
                     std::to_string(clip), "--seconds", "60"});
  ASSERT_TRUE(udp_headset.started());
  Scrape during;
  EXPECT_TRUE(eventually([&] {
    during = scrape();
    return during.value("morvane_headsets_connected", tcp) == 1 && during.value("morvane_headsets_connected", udp) == 1;
  })) << "tcp "
      << during.value_or_zero("morvane_headsets_connected", tcp) << ", udp "
      << during.value_or_zero("morvane_headsets_connected", udp);
  EXPECT_GE(during.value_or_zero("morvane_video_bytes_sent_total") - bytes_before, 4.0 * kMiB);
  EXPECT_EQ(during.types.at("morvane_headsets_connected"), "gauge");
}

}  // namespace
}  // namespace tamsel_test
