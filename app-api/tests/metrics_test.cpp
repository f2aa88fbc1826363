/*
 * Covers two parts of the metrics code. MetricsWriter writes the text exposition format, and the
 * tests check how it escapes label values and help text. HttpMetrics counts requests per route and
 * status and keeps a duration histogram per route; the tests check that concurrent recording is
 * lossless, that the histogram is consistent, and that routes beyond kRouteSlots fall into
 * "other". The process figures are checked against /proc/self.
 */
#include "app_api/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace app_api {
namespace {

using namespace std::chrono_literals;

// A label value escapes backslash, double quote and newline. An empty value is still written as an
// empty quoted pair.
TEST(MetricsWriter, EscapesLabelValuesAndHelpText) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"/v1/resources/:id", "/v1/resources/:id"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\films)", R"(C:\\films)"},
      {"two\nlines", R"(two\nlines)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    MetricsWriter(out).sample("m", {{"label", c.value}}, std::uint64_t{7});
    EXPECT_EQ(out, "m{label=\"" + c.written + "\"} 7\n") << c.value;
  }
  std::string out;
  MetricsWriter writer(out);
  writer.family("m_total", "counter", "back\\slash and\nnew line");
  writer.sample("m_total", {}, 0.25);
  // Help text escapes backslash and newline. The HELP line comes before the TYPE line, and a
  // sample with a double is written as 0.25.
  EXPECT_EQ(out, "# HELP m_total back\\\\slash and\\nnew line\n# TYPE m_total counter\nm_total 0.25\n");
}

// Many threads recording the same few routes at once: every route gets one
// slot (no twin series), nothing is lost, and the histogram is cumulative
// with +Inf equal to the count.
TEST(HttpMetrics, ConcurrentRequestsLandInOneSeriesPerRouteAndStatus) {
  HttpMetrics metrics;
  const std::vector<std::string> routes = {"/v1/health", "/v1/resources/:id", "/metrics"};
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread's own copy of the text: routes are told apart by content.
        const std::string route = routes[static_cast<std::size_t>(i + t) % routes.size()];
        // Statuses alternate 200 and 404. Every tenth request (i even, so status 200) takes 2 s;
        // the rest take 1 ms.
        metrics.record(route, i % 2 == 0 ? 200 : 404, i % 10 == 0 ? 2s : 1ms);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // An empty route is counted under the route "other".
  metrics.record("", 421, 1ms);
  metrics.record("/v1/health", 999, 1ms);  // out of range: counted, as 599

  std::string out;
  metrics.write(out);
  // The search is anchored on a preceding newline and a following space, so a series whose text is
  // a prefix of another series does not match. The number starts series.size() + 2 past the
  // newline.
  auto value_of = [&](const std::string& series) -> std::uint64_t {
    const auto at = out.find("\n" + series + " ");
    if (at == std::string::npos) return 0;
    return std::stoull(out.substr(at + series.size() + 2));
  };
  std::uint64_t requests = 0;
  for (const auto& route : routes) {
    const std::uint64_t ok = value_of("morvane_http_requests_total{route=\"" + route + "\",status=\"200\"}");
    const std::uint64_t missing = value_of("morvane_http_requests_total{route=\"" + route + "\",status=\"404\"}");
    EXPECT_GT(ok, 0u) << route;
    EXPECT_GT(missing, 0u) << route;
    requests += ok + missing;
    const std::uint64_t count = value_of("morvane_http_request_duration_seconds_count{route=\"" + route + "\"}");
    EXPECT_EQ(value_of("morvane_http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"+Inf\"}"), count);
    EXPECT_LE(value_of("morvane_http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"0.005\"}"),
              value_of("morvane_http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"2.5\"}"));
    // The 2 s requests fall above the 1 s bucket, so that bucket must be strictly below the count.
    EXPECT_LT(value_of("morvane_http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"1\"}"), count);
    // One series per route: the text of the route's first line appears once.
    const std::string first = "morvane_http_request_duration_seconds_count{route=\"" + route + "\"}";
    // find and rfind agree only when the text appears at most once.
    EXPECT_EQ(out.find(first), out.rfind(first)) << route;
  }
  // 4 threads × 500 requests = 2000, split over the three routes.
  EXPECT_EQ(requests, std::uint64_t{kThreads * kEach});
  EXPECT_EQ(value_of("morvane_http_requests_total{route=\"other\",status=\"421\"}"), 1u);
  EXPECT_EQ(value_of("morvane_http_requests_total{route=\"/v1/health\",status=\"599\"}"), 1u);
}

// Past the slots, new routes count as "other" instead of growing the table.
TEST(HttpMetrics, RoutesBeyondTheSlotsCountAsOther) {
  HttpMetrics metrics;
  // The first kRouteSlots distinct routes get slots. The five after them are each counted under
  // "other", giving the 5 that is checked below.
  for (std::size_t i = 0; i < HttpMetrics::kRouteSlots + 5; ++i) metrics.record("/r" + std::to_string(i), 200, 1ms);
  std::string out;
  metrics.write(out);
  EXPECT_NE(out.find("route=\"/r0\""), std::string::npos);
  // /r<kRouteSlots> is the first route past the slots, so it never gets a series of its own.
  EXPECT_EQ(out.find("route=\"/r" + std::to_string(HttpMetrics::kRouteSlots) + "\""), std::string::npos);
  EXPECT_NE(out.find("morvane_http_requests_total{route=\"other\",status=\"200\"} 5\n"), std::string::npos) << out;
}

TEST(ProcessFigures, ComeFromProcSelf) {
  const auto resident = process_resident_bytes();
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 0u);
  const auto before = process_open_descriptors();
  ASSERT_TRUE(before.has_value());
  // Opening one more file must raise the descriptor count by exactly one. This assumes nothing
  // else in the process opens or closes a descriptor in between.
  FILE* extra = std::fopen("/proc/self/statm", "r");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(process_open_descriptors(), *before + 1);
  std::fclose(extra);
}

}  // namespace
}  // namespace app_api
