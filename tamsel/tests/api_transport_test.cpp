// The HTTP layer under the API: limits, malformed input, keep-alive,
// pipelining, concurrent clients and the graceful drain at shut-down.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "api_fixture.h"

namespace tamsel_test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using ApiTransport = ApiTest;
using ApiDrain = ApiTest;

constexpr const char* kHealth = R"({"ok":true,"service":"morvane-nas-web","version":"2.0.1"})";
constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Whether a fresh connection still gets the health answer.
bool healthy(unsigned port) {
  HttpClient client(port);
  return client.request("GET", "/v1/health").body == kHealth;
}

TEST_F(ApiTransport, BodyLargerThanTheLimitIs413AndTheLimitItselfIsAccepted) {
  // A declared length over the limit is refused as soon as the header is read.
  const std::string refused = client_->raw(
      "POST /v1/resources/url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kBodyLimit + 1) + "\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused.substr(0, 200);

  // A body of exactly the limit is read and handed to the extractor: valid
  // JSON without `url` is a 422, not a 413.
  HttpClient client(server_->port());
  const std::string body = "{" + std::string(kBodyLimit - 2, ' ') + "}";
  auto answer = client.request("POST", "/v1/resources/url", body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(answer.status, 422u) << answer.body;
  EXPECT_TRUE(healthy(server_->port()));
}

TEST_F(ApiTransport, ExpectContinueIsAnsweredBeforeTheBodyUnlessTheBodyIsTooLarge) {
  const std::string add = R"({"url":"https://nas/asked-first"})";
  client_->send_raw(
      "POST /v1/resources/url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(add.size()) + "\r\n\r\n");
  EXPECT_EQ(client_->receive().status, 100u) << "the client waits for this before sending its body";
  client_->send_raw(add);
  auto answer = client_->receive();
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(backend_->calls_of("add_http_resource"), std::vector<std::string>{"https://nas/asked-first"});

  // Over the limit: refused at once, without inviting the body.
  HttpClient client(server_->port());
  const std::string refused = client.raw(
      "POST /v1/resources/url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(kBodyLimit + 1) + "\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
}

// BUG: an HTTP/1.1 server must accept a request target in absolute form
// ("GET http://host/v1/health HTTP/1.1"); the router matches the raw target
// instead of its path, so such requests fall through to 404.
TEST_F(ApiTransport, AbsoluteFormTargetIsRoutedByItsPath) {
  auto answer = get("http://127.0.0.1/v1/health");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, kHealth);
}

TEST_F(ApiTransport, MalformedRequestsAreRefusedOrClosedAndTheServerStaysHealthy) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* status;  // expected status line prefix; the connection may also just close
  } cases[] = {
      {"header section over 16 KiB",
       "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"garbage request line", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"sv), "HTTP/1.1 400"},
      {"bad header line", "GET /v1/health HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400"},
      {"bad content length", "POST /v1/resources/url HTTP/1.1\r\nContent-Length: ten\r\n\r\n", "HTTP/1.1 400"},
      {"unknown HTTP version", "GET /v1/health HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    HttpClient client(server_->port());
    std::string reply;
    try {
      reply = client.raw(c.bytes);
    } catch (const std::runtime_error&) {
      // The server closed before the whole request was written.
    }
    EXPECT_TRUE(reply.empty() || reply.starts_with(c.status)) << c.what << ": " << reply.substr(0, 200);
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << c.what;
    EXPECT_TRUE(healthy(server_->port())) << "after " << c.what;
  }
}

TEST_F(ApiTransport, DeeplyNestedJsonIsRefusedWithoutHarm) {
  // Deep enough to overflow a thread's stack if anything on the way recursed
  // once per level (parsing, reading, destroying the value).
  constexpr std::size_t kDepth = 100'000;
  struct Case {
    const char* what;
    std::string body;
    unsigned status;
  } cases[] = {
      {"closed arrays", std::string(kDepth, '[') + std::string(kDepth, ']'), 422},
      {"objects in the url member", R"({"url":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}", 422},
      {"unterminated arrays", std::string(kDepth, '['), 400},
  };
  for (const auto& c : cases) {
    expect_rejection(send_json("POST", "/v1/resources/url", c.body), c.status, c.what);
  }
  EXPECT_TRUE(healthy(server_->port()));
}

TEST_F(ApiTransport, HalfSentRequestThenCloseLeavesNothingBehind) {
  for (const char* partial : {"POST /v1/resources/url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 40\r\n\r\n{\"url\":\"https://nas/",
                              "GET /v1/hea", "PUT /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"}) {
    {
      HttpClient client(server_->port());
      client.send_raw(partial);
    }  // closed here, mid-request
    EXPECT_TRUE(healthy(server_->port())) << partial;
  }
  EXPECT_EQ(get("/v1/resources").body, R"({"ok":true,"resources":[]})");
  EXPECT_EQ(backend_->calls_of("add_http_resource"), std::vector<std::string>{});
}

TEST_F(ApiTransport, OneConnectionCarriesManyRequestsOfEveryKind) {
  // Answers with and without bodies, rejections and errors must all leave
  // the connection in step for the next request.
  struct Step {
    const char* method;
    const char* target;
    std::string body;
    unsigned status;
  } steps[] = {
      {"GET", "/v1/health", "", 200},
      {"POST", "/v1/resources/url", R"({"url":"https://nas/a"})", 200},
      {"POST", "/v1/resources/url", R"({"url":"https://nas/b"} trailing)", 400},
      {"PUT", "/v1/devices/x", R"({"enabled":"no"})", 422},
      {"HEAD", "/", "", 200},
      {"PATCH", "/v1/settings", R"({"ignored":true})", 405},
      {"GET", "/nowhere", "", 404},
      {"DELETE", "/v1/resources/abc", "", 400},
      {"DELETE", "/v1/resources/1", "", 200},
      {"GET", "/assets/images/logo.png", "", 200},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : steps) {
      auto answer = client_->request(s.method, s.target, s.body, {{"Content-Type", "application/json"}});
      EXPECT_EQ(answer.status, s.status) << round << " " << s.method << " " << s.target << ": " << answer.body;
      EXPECT_NE(answer.header("Connection"), "close") << s.method << " " << s.target;
    }
  }
  EXPECT_EQ(get("/v1/health").body, kHealth);
}

TEST_F(ApiTransport, PipelinedRequestsAreAnsweredInOrder) {
  const std::string add = R"({"url":"https://nas/piped"})";
  client_->send_raw(
      "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /v1/resources/url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(add.size()) + "\r\n\r\n" + add +
      "HEAD /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /v1/resources/url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"url\r\n18\r\n\":\"https://nas/chunked\"}\r\n0\r\n\r\n"
      "GET /v1/resources HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client_->receive().body, kHealth);
  EXPECT_EQ(parse_json(client_->receive().body)["resource"]["target"], "https://nas/piped");
  EXPECT_EQ(client_->receive(true).header("Content-Length"), std::to_string(std::string(kHealth).size()));
  auto chunked = client_->receive();
  EXPECT_EQ(chunked.status, 200u) << chunked.body;
  auto listed = client_->receive();
  EXPECT_EQ(listed.header("Connection"), "close");
  const Json resources = parse_json(listed.body)["resources"];
  ASSERT_EQ(resources.size(), 2u) << listed.body;
  EXPECT_EQ(resources[0]["target"], "https://nas/piped");
  EXPECT_EQ(resources[1]["target"], "https://nas/chunked");
  EXPECT_TRUE(client_->closed_by_peer());
}

TEST_F(ApiTransport, ConcurrentClientsAreAllAnswered) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 50;
  constexpr int kAddEvery = 10;  // every 10th request of a client adds a resource
  struct Outcome {
    int answered = 0;
    std::vector<std::string> failures;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Outcome& outcome = outcomes[t];
      try {
        HttpClient client(server_->port());
        for (int i = 0; i < kRequests; ++i) {
          HttpAnswer answer;
          std::string expected;
          if (i % kAddEvery == 0) {
            const std::string url = "https://nas/" + std::to_string(t) + "/" + std::to_string(i);
            answer = client.request("POST", "/v1/resources/url", Json{{"url", url}}.dump(),
                                    {{"Content-Type", "application/json"}});
          } else if (i % 2 == 0) {
            answer = client.request("GET", "/v1/settings");
          } else {
            answer = client.request("GET", "/v1/health");
            expected = kHealth;
          }
          if (answer.status != 200 || (!expected.empty() && answer.body != expected)) {
            outcome.failures.push_back(std::to_string(answer.status) + " " + answer.body);
          } else {
            ++outcome.answered;
          }
        }
      } catch (const std::exception& error) {
        outcome.failures.push_back(error.what());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(outcomes[t].answered, kRequests) << "client " << t;
    EXPECT_EQ(outcomes[t].failures, std::vector<std::string>{}) << "client " << t;
  }
  // Concurrent adds got distinct ids and link ids, and every one was stored.
  const Json listed = parse_json(get("/v1/resources").body)["resources"];
  std::set<std::uint64_t> ids;
  std::set<int> link_ids;
  for (const auto& resource : listed) {
    ids.insert(resource["id"].get<std::uint64_t>());
    link_ids.insert(resource["link_id"].get<int>());
  }
  constexpr std::size_t kAdds = kThreads * (kRequests / kAddEvery);
  EXPECT_EQ(listed.size(), kAdds);
  EXPECT_EQ(ids.size(), kAdds);
  EXPECT_EQ(link_ids.size(), kAdds);
  EXPECT_EQ(parse_json(read_file(resources_file())), listed) << "the file holds the last snapshot";
}

// Opens the gate when the test leaves, whatever happened, so the server's
// destructor never waits on a held backend call.
struct OpenOnExit {
  std::shared_ptr<Gate> gate;
  ~OpenOnExit() { gate->open(); }
};

TEST_F(ApiDrain, InFlightRequestIsAnsweredWhileNewConnectionsAreTurnedAway) {
  auto gate = std::make_shared<Gate>();
  backend_->hold_add_http(gate);

  HttpClient idle(server_->port());
  ASSERT_EQ(idle.request("GET", "/v1/health").status, 200u);
  HttpClient busy(server_->port());
  busy.send("POST", "/v1/resources/url", R"({"url":"https://nas/in-flight"})", {{"Content-Type", "application/json"}});
  OpenOnExit release{gate};
  ASSERT_TRUE(gate->wait_arrival()) << "the request never reached the backend";

  server_->begin_stop();
  EXPECT_TRUE(idle.closed_by_peer()) << "an idle keep-alive connection closes at once";
  bool answered_after_stop = false;
  try {
    HttpClient late(server_->port());
    answered_after_stop = !late.raw("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").empty();
  } catch (const std::runtime_error&) {
    // Refused, or reset before the request was written.
  }
  EXPECT_FALSE(answered_after_stop) << "a connection made after the stop must not be served";

  gate->open();
  auto answer = busy.receive();
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_EQ(parse_json(answer.body)["resource"]["target"], "https://nas/in-flight");
  EXPECT_TRUE(busy.closed_by_peer());

  // The drain ends: the server's destructor returns.
  auto stopped = std::async(std::launch::async, [this] { server_.reset(); });
  if (stopped.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "the server did not finish its drain within 60 s\n");
    std::abort();  // the destructor cannot be abandoned; a hang would be worse
  }
}

}  // namespace
}  // namespace tamsel_test
