// End-to-end tests of the tamsel binary with the real C bridge and link SDK:
// the backend it reports and the sockets the SDK opens, resources registered
// in the SDK's registry, the remote switch behind both password policies, a
// restart with the same identity, the bridge's log lines, the shut-down order
// and the fall-backs to the in-process backend.
//
// The SDK binds fixed ports on every usable address, so each test first moves
// into a fresh private network namespace (private_network.h) and refuses to
// start anything if it cannot; tamsel inherits that namespace. Every start
// names the bridge explicitly through MORVANE_BRIDGE_PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixed ports the SDK binds; the tests look them up in the kernel's socket tables rather than
// connecting to them.
constexpr unsigned kSdkTcpPort = 20330;
constexpr unsigned kSdkUdpPort = 20331;
// TCP states as the kernel's socket table numbers them (TIME_WAIT and LISTEN), compared with
// KernelSocket::state.
constexpr unsigned kTcpTimeWait = 6;
constexpr unsigned kTcpListen = 10;

// The link message /v1/settings reports while the real backend runs with remote access off;
// compared as an exact string.
constexpr const char* kLoadedMessage = "真实 morvane 后端已加载";
// The link message once remote access has been switched on.
constexpr const char* kRemoteOnMessage = "远程连接已开启";
// The error message in the body of a 400 when a remote password is refused.
constexpr const char* kRemotePasswordRefused = "password is not allowed for remote link";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes after the whole match, so occurrences do not overlap: "aaaa" holds "aa"
  // twice.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The local addresses of this namespace's `protocol` sockets on `port`, in
// `state` when given.
std::set<std::string> bound_addresses(const std::string& protocol, unsigned port, std::optional<unsigned> state = {}) {
  std::set<std::string> addresses;
  // With no `state` any state matches; UDP sockets are always looked up that way because they have
  // no listen state.
  for (const KernelSocket& socket : kernel_sockets(protocol)) {
    if (socket.port == port && (!state || socket.state == *state)) addresses.insert(socket.address);
  }
  return addresses;
}

sockaddr_in ipv4(const char* text, unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// Leaves a connection whose local end is address:port in TIME_WAIT, as a
// server run leaves one when it closed a headset's connection first: that
// socket had SO_REUSEADDR like its listener, and the next run must still be
// able to listen there.
void leave_time_wait(const char* address, unsigned port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The peer listens on port 0 of the second LAN address; getsockname below writes the chosen port
  // back into `peer`.
  sockaddr_in peer = ipv4("10.77.0.2", 0);
  socklen_t length = sizeof peer;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&peer), &length), 0);

  const int closer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // SO_REUSEADDR is what lets this socket bind the port the SDK will listen on, as the comment
  // above describes.
  setsockopt(closer, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local = ipv4(address, port);
  ASSERT_EQ(bind(closer, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(connect(closer, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  close(closer);  // the first FIN comes from this end, which therefore waits
  close(accepted);
  close(listener);
  // The kernel may not show TIME_WAIT at once, so this polls up to 500 times 10 ms, about 5 s.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (bound_addresses("tcp", port, kTcpTimeWait).contains(address)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // FAIL only returns from this helper; the caller checks HasFatalFailure.
  FAIL() << "no TIME_WAIT on " << address << ":" << port;
}

// A TCP listener on the wildcard address of `family` and `port`, closed on destruction.
class PortHolder {
 public:
  PortHolder(int family, unsigned port) : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int ok = -1;
    if (family == AF_INET) {
      sockaddr_in address = ipv4("0.0.0.0", port);
      ok = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      const int one = 1;
      // IPV6_V6ONLY keeps the IPv6 wildcard from also taking the IPv4 port, so the IPv4 holder can
      // bind it as well and both families are blocked.
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<std::uint16_t>(port));
      address.sin6_addr = in6addr_any;
      ok = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // held() is true only when both bind and listen succeeded.
    held_ = ok == 0 && listen(fd_, 1) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

bool has_log(const json& logs, const std::string& level, const std::string& target, const std::string& message) {
  // http() stores null for a body that is not JSON, which lands here and counts as no match.
  if (!logs.is_object() || !logs.contains("entries")) return false;
  for (const json& entry : logs.at("entries")) {
    if (entry.value("level", "") == level && entry.value("target", "") == target &&
        entry.value("message", "") == message) {
      return true;
    }
  }
  return false;
}

json settings_request(const std::string& password, bool remote_enabled) {
  return {{"self_name", "Attic NAS"}, {"password", password}, {"remote_enabled", remote_enabled}};
}

// Runs the same tests in a namespace with only loopback, so the SDK finds no address it counts as
// usable.
class BridgeProcessWithoutLan : public BridgeProcess {
 protected:
  Network network() const override { return Network::kLoopbackOnly; }
};

TEST_F(BridgeProcess, RealBackendListensOnEveryUsableAddressEvenBesideALingeringConnection) {
  // A connection of an earlier run is still in TIME_WAIT on one of the addresses.
  leave_time_wait("10.77.0.1", kSdkTcpPort);
  // An ASSERT inside leave_time_wait only leaves that function, so the test stops here itself.
  if (HasFatalFailure()) return;

  auto server = start();
  const unsigned port = serving(*server);
  ASSERT_NE(port, 0u) << server->out() << server->err();
  HttpAnswer settings = http(port, "GET", "/v1/settings");
  ASSERT_EQ(settings.status, 200) << settings.raw;
  // The whole link object is compared, so an extra field or a different message fails the test.
  EXPECT_EQ(settings.body["link"],
            (json{{"active", true}, {"backend", "morvane-linux"}, {"message", kLoadedMessage}, {"remote_code", ""}}));
  EXPECT_EQ(settings.body["remote_enabled"], false);
  EXPECT_EQ(settings.body["ipv6_supported"], false);

  // One socket per usable address (loopback is not one), and no wildcard.
  const std::set<std::string> usable{"10.77.0.1", "10.77.0.2", "169.254.10.1", "fd77::1"};
  // Only listeners count here, so the lingering TIME_WAIT connection on the same port is not in
  // the set.
  EXPECT_EQ(bound_addresses("tcp", kSdkTcpPort, kTcpListen), usable);
  EXPECT_EQ(bound_addresses("udp", kSdkUdpPort), usable);

  // No headset has connected: the SDK's device list is empty, and switching
  // an unknown headset off changes nothing.
  HttpAnswer devices = http(port, "GET", "/v1/devices");
  EXPECT_EQ(devices.body, (json{{"ok", true}, {"devices", json::array()}})) << devices.raw;
  devices = http(port, "PUT", "/v1/devices/headset-1", R"({"enabled": false})");
  EXPECT_EQ(devices.body, (json{{"ok", true}, {"devices", json::array()}})) << devices.raw;

  // The identity lives in the process's working directory.
  EXPECT_EQ(fs::file_size(dir_.path() / "uuid.ipdata"), 16u);
  EXPECT_FALSE(fs::exists(dir_.path() / "svrid.ipdata"));

  stop(*server);
  // After SIGTERM neither listener nor UDP socket on the SDK ports is left.
  EXPECT_TRUE(bound_addresses("tcp", kSdkTcpPort, kTcpListen).empty());
  EXPECT_TRUE(bound_addresses("udp", kSdkUdpPort).empty());
  // The SDK held exactly the stored settings: nothing was synchronised back.
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "settings.json"));
}

TEST_F(BridgeProcess, BridgeLinesReachTheLogAndShutDownStopsTheSdkInOrder) {
  // The SDK refuses an empty URL: that refusal comes back as the bridge's error line.
  write_file(dir_.path() / "data" / "resources.json", R"([
    {"id": 1, "kind": "url", "label": "empty", "target": "", "link_id": 5, "created_at": 1},
    {"id": 2, "kind": "url", "label": "a", "target": "http://nas.example/a", "link_id": 6, "created_at": 1}
  ])");
  auto server = start();
  const unsigned port = serving(*server);
  ASSERT_NE(port, 0u) << server->out() << server->err();
  // The failed record does not use up a link id: record 2 still gets SDK id 0, and the summary
  // counts one restored and one failed.
  expect_in_order(server->out(),
                  {
                      "INFO app_link::linux: requesting Morvane SDK and worker thread initialization\n",
                      "INFO app_link::bridge: Morvane bridge initialization started\n",
                      "INFO app_link::bridge: InitMorvane completed successfully\n",
                      "INFO app_link::bridge: Morvane worker threads launched: UDP, TCP, resource scan, video read\n",
                      "INFO app_link::bridge: Morvane bridge initialization completed\n",
                      "INFO app_link::linux: Morvane SDK and worker thread initialization returned successfully\n",
                      "INFO app_link: linux morvane backend loaded\n",
                      "ERROR app_link::bridge: AddHttpResource returned resource id=-1\n",
                      "WARN tamsel: failed to restore persisted resource into Morvane SDK resource_id=1 kind=Url "
                      "target= error=AddHttpResource failed\n",
                      "INFO app_link::bridge: AddHttpResource returned resource id=0\n",
                      "persisted resource restored into Morvane SDK resource_id=2 link_id=0 kind=Url "
                      "target=http://nas.example/a\n",
                      "persisted resource restore completed restored=1 failed=1\n",
                  });

  HttpAnswer resources = http(port, "GET", "/v1/resources");
  ASSERT_EQ(resources.status, 200) << resources.raw;
  // A record that failed to restore is listed with a null link id; the one that succeeded shows 0.
  EXPECT_EQ(resources.body["resources"][0]["link_id"], nullptr);
  EXPECT_EQ(resources.body["resources"][1]["link_id"], 0);

  // The worker threads log from their own threads, in no fixed order.
  const std::vector<std::string> threads{"Morvane UDP communication thread", "Morvane TCP communication thread",
                                         "Morvane resource scan thread", "Morvane video read thread"};
  HttpAnswer logs;
  // The thread lines arrive asynchronously, so the log endpoint is polled up to 200 times every 50
  // ms, about 10 s.
  for (int attempt = 0; attempt < 200; ++attempt) {
    logs = http(port, "GET", "/v1/logs?limit=5000");
    if (std::all_of(threads.begin(), threads.end(), [&](const auto& name) {
          return has_log(logs.body, "INFO", "app_link::bridge", name + " started");
        })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // If the loop ran out, the checks below report which thread line is missing.
  ASSERT_EQ(logs.status, 200) << logs.raw;
  for (const auto& name : threads)
    EXPECT_TRUE(has_log(logs.body, "INFO", "app_link::bridge", name + " started")) << name;
  EXPECT_TRUE(has_log(logs.body, "INFO", "app_link::bridge", "InitMorvane completed successfully"));
  EXPECT_TRUE(has_log(logs.body, "INFO", "app_link::bridge", "Morvane bridge initialization completed"));
  EXPECT_TRUE(has_log(logs.body, "ERROR", "app_link::bridge", "AddHttpResource returned resource id=-1"));

  stop(*server);
  const std::string& out = server->out();
  expect_in_order(out, {
                           "INFO tamsel: shutdown signal received; starting graceful shutdown\n",
                           "INFO tamsel: HTTP server stopped; shutting down Morvane runtime\n",
                           "INFO tamsel: Morvane runtime settings synchronization stopped\n",
                           "INFO app_link::linux: requesting Morvane SDK shutdown\n",
                           "INFO app_link::bridge: Morvane bridge shutdown started\n",
                           "INFO app_link::bridge: Morvane worker thread shutdown requested\n",
                           "INFO app_link::bridge: waiting for Morvane worker threads to exit\n",
                           "INFO app_link::bridge: all Morvane worker threads stopped\n",
                           "INFO app_link::bridge: calling UninitMorvane\n",
                           "INFO app_link::bridge: Morvane bridge shutdown completed\n",
                           "INFO app_link::linux: Morvane SDK shutdown returned successfully\n",
                           "INFO tamsel: Morvane NAS server shutdown completed\n",
                       });
  // Every worker thread ends while the bridge waits for it.
  const auto waiting = out.find("waiting for Morvane worker threads to exit");
  const auto stopped = out.find("all Morvane worker threads stopped");
  for (const auto& name : threads) {
    const auto exited = out.find("INFO app_link::bridge: " + name + " exited\n");
    EXPECT_TRUE(exited != std::string::npos && waiting < exited && exited < stopped) << name << "\n" << out;
  }
  // Shut-down is requested exactly once even though several steps follow the signal.
  EXPECT_EQ(count(out, "requesting Morvane SDK shutdown"), 1u);
  // With the callback registered nothing goes to standard error.
  EXPECT_EQ(server->err(), "");
}

TEST_F(BridgeProcess, ResourcesGetLinkIdsFromZeroAndARestartKeepsTheIdentityAndRestoresThemAnew) {
  const fs::path movies = dir_.path() / "shared" / "Movies";
  fs::create_directories(movies);
  auto server = start();
  unsigned port = serving(*server);
  ASSERT_NE(port, 0u) << server->out() << server->err();

  struct Add {
    std::string endpoint;
    json body;
    int link_id;
  } adds[] = {
      {"/v1/resources/url", {{"url", "http://nas.example/first"}}, 0},
      {"/v1/resources/file-folder", {{"path", movies.string()}}, 1},
      {"/v1/resources/url", {{"url", "https://nas.example/second"}}, 2},
  };
  for (const Add& add : adds) {
    SCOPED_TRACE(add.body.dump());
    HttpAnswer answer = http(port, "POST", add.endpoint, add.body.dump());
    ASSERT_EQ(answer.status, 200) << answer.raw;
    // Link ids follow the order of registration, 0, 1, 2, whatever kind of resource is added.
    EXPECT_EQ(answer.body["resource"]["link_id"], add.link_id);
  }
  EXPECT_TRUE(server->wait_for_line("INFO app_link::bridge: AddFileFolderResource returned resource id=1\n"));
  // Removing the first leaves link ids 1 and 2 behind.
  ASSERT_EQ(http(port, "DELETE", "/v1/resources/1").status, 200);
  EXPECT_TRUE(server->wait_for_line("INFO app_link::bridge: RemoveResource requested for resource id=0\n"));
  stop(*server);
  const std::string uuid = read_file(dir_.path() / "uuid.ipdata");
  ASSERT_EQ(uuid.size(), 16u);
  json stored = json::parse(read_file(dir_.path() / "data" / "resources.json"));
  ASSERT_EQ(stored.size(), 2u);
  // Until a restart the stored records keep the link ids they got in this run, 1 and 2.
  EXPECT_EQ(stored[0]["link_id"], 1);
  EXPECT_EQ(stored[1]["link_id"], 2);

  // SDK link ids do not survive a restart: the same records are registered
  // again, in list order, from 0.
  server = start();
  port = serving(*server);
  ASSERT_NE(port, 0u) << server->out() << server->err();
  // At restart the two records, server ids 2 and 3, are registered again in list order and get
  // link ids 0 and 1.
  expect_in_order(server->out(),
                  {
                      "restoring persisted resources into Morvane SDK resource_count=2\n",
                      "AddFileFolderResource returned resource id=0\n",
                      "persisted resource restored into Morvane SDK resource_id=2 link_id=0 kind=FileFolder "
                      "target=" +
                          movies.string() + "\n",
                      "AddHttpResource returned resource id=1\n",
                      "persisted resource restored into Morvane SDK resource_id=3 link_id=1 kind=Url "
                      "target=https://nas.example/second\n",
                      "persisted resource restore completed restored=2 failed=0\n",
                  });
  HttpAnswer listed = http(port, "GET", "/v1/resources");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.body["resources"].size(), 2u);
  EXPECT_EQ(listed.body["resources"][0]["link_id"], 0);
  EXPECT_EQ(listed.body["resources"][1]["link_id"], 1);
  // The new link ids are written back to resources.json.
  stored = json::parse(read_file(dir_.path() / "data" / "resources.json"));
  EXPECT_EQ(stored[0]["link_id"], 0);
  EXPECT_EQ(stored[1]["link_id"], 1);
  // Server resource 2 now has link id 0, so the refresh reaches the SDK for id 0.
  ASSERT_EQ(http(port, "POST", "/v1/resources/2/refresh").status, 200);
  EXPECT_TRUE(server->wait_for_line("INFO app_link::bridge: RefreshResource requested for resource id=0\n"));
  // The next registration continues the SDK's counter.
  HttpAnswer added = http(port, "POST", "/v1/resources/url", json{{"url", "http://nas.example/third"}}.dump());
  // Two registrations happened in this run, so the new resource gets link id 2.
  EXPECT_EQ(added.body["resource"]["link_id"], 2) << added.raw;
  stop(*server);
  // The identity file written by the first run is reused unchanged.
  EXPECT_EQ(read_file(dir_.path() / "uuid.ipdata"), uuid);
}

TEST_F(BridgeProcess, RemoteLinkNeedsAPasswordBothTheServerAndTheSdkAccept) {
  auto server = start();
  unsigned port = serving(*server);
  ASSERT_NE(port, 0u) << server->out() << server->err();

  // Too short and too few classes fail the server's policy; the others pass
  // it and are refused by the SDK's character set (space, <, |, non-ASCII).
  for (const char* password : {"Abc1!xy", "abcdefgh1", "Abcd efg1", "Abcdefg1<", "Abcdefg1|", "Abcdéfg1"}) {
    SCOPED_TRACE(password);
    HttpAnswer refused = http(port, "PUT", "/v1/settings", settings_request(password, true).dump());
    // Both kinds of refusal look the same to the client: status 400 with the same message.
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_EQ(refused.body, (json{{"ok", false}, {"message", kRemotePasswordRefused}}));
  }
  HttpAnswer settings = http(port, "GET", "/v1/settings");
  EXPECT_EQ(settings.body["remote_enabled"], false) << settings.raw;
  // A refused request stores neither the switch nor the password.
  EXPECT_EQ(settings.body["password"], "");

  HttpAnswer accepted = http(port, "PUT", "/v1/settings", settings_request("Abcdefg1!", true).dump());
  ASSERT_EQ(accepted.status, 200) << accepted.raw;
  EXPECT_EQ(accepted.body["remote_enabled"], true);
  // The answer to the PUT already carries the new link message, without a separate GET.
  EXPECT_EQ(accepted.body["link"]["message"], kRemoteOnMessage);
  settings = http(port, "GET", "/v1/settings");
  EXPECT_EQ(settings.body["remote_enabled"], true) << settings.raw;
  EXPECT_EQ(settings.body["password"], "Abcdefg1!");
  EXPECT_EQ(settings.body["link"]["message"], kRemoteOnMessage);
  stop(*server);

  // The stored switch reaches the SDK again at the next start.
  server = start();
  port = serving(*server);
  ASSERT_NE(port, 0u) << server->out() << server->err();
  settings = http(port, "GET", "/v1/settings");
  EXPECT_EQ(settings.body["remote_enabled"], true) << settings.raw;
  EXPECT_EQ(settings.body["link"]["message"], kRemoteOnMessage);
  // Switching off checks no password at all.
  HttpAnswer off = http(port, "PUT", "/v1/settings", settings_request("", false).dump());
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.body["link"]["message"], kLoadedMessage);
  stop(*server);
}

TEST_F(BridgeProcess, HttpPortInUseStillShutsTheSdkDownOnExit) {
  // Holds a loopback port for the whole run so tamsel cannot bind its HTTP server there; port 0 is
  // chosen by the system and read back with getsockname.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = ipv4("127.0.0.1", 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string bind_text = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // This NAS_BIND replaces the fixture's default, because start() uses emplace.
  auto server = start({{"NAS_BIND", bind_text}});
  const auto status = server->wait_exit();
  // Closed only after tamsel has exited, so the port stays taken for its whole run.
  close(holder);
  EXPECT_EQ(status, 1);
  // rfind at position 0 checks that standard error starts with the bind error for this address.
  EXPECT_EQ(server->err().rfind("Error: bind failed: " + bind_text + ": ", 0), 0u) << server->err();
  // The orderly shut-down never ran, yet releasing the engine uninitialised the SDK.
  EXPECT_EQ(server->out().find("HTTP server stopped"), std::string::npos);
  // Although the HTTP server never started, the SDK was still initialised and then shut down in
  // order.
  expect_in_order(server->out(), {
                                     "INFO app_link::bridge: Morvane bridge initialization completed\n",
                                     "INFO tamsel: no persisted resources to restore into Morvane SDK\n",
                                     "INFO app_link::linux: requesting Morvane SDK shutdown\n",
                                     "INFO app_link::bridge: all Morvane worker threads stopped\n",
                                     "INFO app_link::bridge: Morvane bridge shutdown completed\n",
                                     "INFO app_link::linux: Morvane SDK shutdown returned successfully\n",
                                 });
}

TEST_F(BridgeProcess, AnUnusableBridgeFallsBackToTheMockBackend) {
  const std::string missing = (dir_.path() / "no-bridge.so").string();
  const std::string not_a_library = (dir_.path() / "not-a-library.so").string();
  write_file(not_a_library, "not a shared library\n");
  struct Case {
    std::string bridge;
    std::string settings;  // settings.json, when not empty
    std::string warning;
  } cases[] = {
      {missing, "", "WARN app_link: load linux morvane backend failed: load " + missing + " failed: "},
      {not_a_library, "", "WARN app_link: load linux morvane backend failed: load " + not_a_library + " failed: "},
      // The SDK itself loads, but has none of the bridge's exports.
      {TAMSEL_SDK_FILE, "", "undefined symbol: morvane_bridge_set_log_callback"},
      // The real bridge, but a self name it cannot take: nothing gets initialised.
      {TAMSEL_BRIDGE_FILE, R"({"self_name": "a\u0000b", "password": "", "remote_enabled": false, "deletable": false})",
       "WARN app_link: load linux morvane backend failed: self name contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bridge + " " + c.settings);
    // Each case starts from an empty data folder so settings from the previous case do not carry
    // over.
    fs::remove_all(dir_.path() / "data");
    if (!c.settings.empty()) write_file(dir_.path() / "data" / "settings.json", c.settings);
    // Overrides the fixture's bridge path, because start() keeps keys the caller gives.
    auto server = start({{"MORVANE_BRIDGE_PATH", c.bridge}});
    const unsigned port = serving(*server);
    ASSERT_NE(port, 0u) << server->out() << server->err();
    EXPECT_NE(server->out().find(c.warning), std::string::npos) << server->out();
    HttpAnswer settings = http(port, "GET", "/v1/settings");
    EXPECT_EQ(settings.body["link"]["active"], false) << settings.raw;
    EXPECT_EQ(settings.body["link"]["backend"], "mock");
    // With the mock backend nothing binds the SDK ports.
    EXPECT_TRUE(bound_addresses("tcp", kSdkTcpPort).empty());
    EXPECT_TRUE(bound_addresses("udp", kSdkUdpPort).empty());
    stop(*server);
    // In every case the bridge never started initialising, so no SDK shut-down is requested
    // either; only the mock backend shuts down.
    EXPECT_EQ(server->out().find("Morvane bridge initialization started"), std::string::npos);
    EXPECT_EQ(server->out().find("requesting Morvane SDK shutdown"), std::string::npos);
    EXPECT_NE(server->out().find("INFO app_link: mock Morvane backend shutdown completed\n"), std::string::npos);
  }
}

TEST_F(BridgeProcessWithoutLan, WithoutAUsableAddressTheSdkListensOnWildcardSockets) {
  auto server = start();
  const unsigned port = serving(*server);
  ASSERT_NE(port, 0u) << server->out() << server->err();
  HttpAnswer settings = http(port, "GET", "/v1/settings");
  EXPECT_EQ(settings.body["link"]["active"], true) << settings.raw;
  EXPECT_EQ(settings.body["link"]["backend"], "morvane-linux");
  // With no usable address the SDK falls back to one wildcard socket per family.
  const std::set<std::string> wildcards{"0.0.0.0", "::"};
  EXPECT_EQ(bound_addresses("tcp", kSdkTcpPort, kTcpListen), wildcards);
  EXPECT_EQ(bound_addresses("udp", kSdkUdpPort), wildcards);
  stop(*server);
}

TEST_F(BridgeProcessWithoutLan, WhenNeitherFamilyGetsBothSocketsInitFailsAndTheMockServes) {
  // Taking the TCP port on both wildcard addresses leaves neither family with both its TCP and UDP
  // sockets.
  const PortHolder ipv4_holder(AF_INET, kSdkTcpPort);
  const PortHolder ipv6_holder(AF_INET6, kSdkTcpPort);
  ASSERT_TRUE(ipv4_holder.held() && ipv6_holder.held());

  auto server = start();
  const unsigned port = serving(*server);
  ASSERT_NE(port, 0u) << server->out() << server->err();
  // The bridge logs the ports it passes to InitMorvane, then the failure, and tamsel reports the
  // load as failed.
  expect_in_order(server->out(),
                  {
                      "INFO app_link::bridge: calling InitMorvane with TCP 20330, UDP 20331, client 16008\n",
                      "ERROR app_link::bridge: InitMorvane returned false\n",
                      "WARN app_link: load linux morvane backend failed: InitMorvane returned false\n",
                  });
  EXPECT_EQ(server->out().find("Morvane worker threads launched"), std::string::npos);
  HttpAnswer settings = http(port, "GET", "/v1/settings");
  EXPECT_EQ(settings.body["link"]["backend"], "mock") << settings.raw;
  // The UDP sockets the SDK could open were closed again.
  EXPECT_TRUE(bound_addresses("udp", kSdkUdpPort).empty());
  stop(*server);
  // Since initialisation failed, shut-down goes to the mock backend and the SDK is never asked to
  // shut down.
  EXPECT_EQ(server->out().find("requesting Morvane SDK shutdown"), std::string::npos);
  EXPECT_NE(server->out().find("INFO app_link: mock Morvane backend shutdown completed\n"), std::string::npos);
}

}  // namespace
}  // namespace tamsel_test
