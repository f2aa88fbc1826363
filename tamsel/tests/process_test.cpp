// Black-box tests of the tamsel binary: start-up from the environment, the
// start-up failures, the orderly shut-down on SIGTERM and SIGINT, and how it
// copes with running out of descriptors and with too many connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "server_process.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One HTTP/1.0 request to loopback; returns the whole answer, or empty.
std::string http_get(unsigned port, const std::string& path, const std::string& host = "localhost") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// Polls the health endpoint until it answers (the server is then past
// start-up and handles signals), or the process ends.
bool wait_until_serving(ServerProcess& server, unsigned port) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (http_get(port, "/v1/health").find("200 OK") != std::string::npos) return true;
    if (server.wait_exit(std::chrono::milliseconds(50))) return false;
  }
  return false;
}

class TamselProcess : public ::testing::Test {
 protected:
  // A bridge path that does not exist: these tests run the in-process backend.
  std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) {
    extra.emplace("MORVANE_BRIDGE_PATH", (dir_.path() / "no-bridge.so").string());
    extra.emplace("NO_COLOR", "1");
    return extra;
  }
  std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> extra = {}) {
    return std::make_unique<ServerProcess>(TAMSEL_BINARY, dir_.path(), environment(std::move(extra)));
  }

  TempDir dir_;
};

TEST_F(TamselProcess, DefaultsServeHealthAndLogTheFourStartLines) {
  auto server = start();
  ASSERT_TRUE(server->wait_for_line("thumbnail dir: ")) << server->out() << server->err();
  expect_in_order(server->out(), {
                                     "load linux morvane backend failed: load " + (dir_.path() / "no-bridge.so").string() + " failed: ",
                                     "no persisted resources to restore into Morvane SDK",
                                     " INFO tamsel: morvane nas server listening on 127.0.0.1:18080\n",
                                     " INFO tamsel: data dir: data\n",
                                     " INFO tamsel: browse root: " + dir_.path().string() + "/shared\n",
                                     " INFO tamsel: thumbnail dir: data/thumbs\n",
                                 });
  const std::string health = http_get(18080, "/v1/health");
  EXPECT_NE(health.find("200 OK"), std::string::npos) << health;
  EXPECT_NE(health.find(R"({"ok":true,"service":"morvane-nas-web","version":"2.0.1"})"), std::string::npos);
  EXPECT_NE(http_get(18080, "/favicon.ico").find("404 Not Found"), std::string::npos);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
  // A fresh data folder holds no files until something changes.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "thumbs"));
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "settings.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "resources.json"));
}

TEST_F(TamselProcess, HostNamesServedFollowTheMachineNameAndNasAllowedHosts) {
  auto server = start({{"NAS_ALLOWED_HOSTS", " media.example.org ,,other.lan"}});
  ASSERT_TRUE(wait_until_serving(*server, 18080)) << server->out() << server->err();
  char own_name[256] = {};
  ASSERT_EQ(gethostname(own_name, sizeof own_name - 1), 0);
  for (const std::string& host :
       std::vector<std::string>{"media.example.org", "other.lan:18080", own_name, "127.0.0.1:18080"}) {
    const std::string answer = http_get(18080, "/v1/settings", host);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << host << ": " << answer;
  }
  const std::string refused = http_get(18080, "/v1/settings", "evil.example");
  EXPECT_NE(refused.find("421 Misdirected Request"), std::string::npos) << refused;
  EXPECT_NE(refused.find("NAS_ALLOWED_HOSTS"), std::string::npos) << refused;
  EXPECT_NE(http_get(18080, "/v1/health", "evil.example").find("200 OK"), std::string::npos);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(TamselProcess, UnusableBindValuesFallBackToTheDefaultAddress) {
  for (const char* bind : {"0.0.0.0", "localhost:18080", "", "127.0.0.1:99999", "127.0.0.1:80x", "[::1]"}) {
    SCOPED_TRACE(bind);
    auto server = start({{"NAS_BIND", bind}});
    ASSERT_TRUE(server->wait_for_line("thumbnail dir: ")) << server->out() << server->err();
    EXPECT_NE(server->out().find("listening on 127.0.0.1:18080\n"), std::string::npos);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0);
  }
}

TEST_F(TamselProcess, BothSignalsShutDownInOrder) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    auto server = start({{"NAS_BIND", "127.0.0.1:0"}});
    ASSERT_TRUE(server->wait_for_line("Morvane runtime settings synchronization started"));
    ASSERT_TRUE(server->wait_for_line("thumbnail dir: "));
    server->signal(signal_number);
    ASSERT_EQ(server->wait_exit(), 0) << server->out() << server->err();
    expect_in_order(server->out(), {
                                       "shutdown signal received; starting graceful shutdown",
                                       "HTTP server stopped; shutting down Morvane runtime",
                                       "Morvane runtime settings synchronization stopped",
                                       "mock Morvane backend shutdown completed",
                                       "Morvane NAS server shutdown completed",
                                   });
    EXPECT_EQ(server->err(), "");
  }
}

TEST_F(TamselProcess, IPv6BindAddressIsShownInBrackets) {
  auto server = start({{"NAS_BIND", "[::1]:0"}});
  ASSERT_TRUE(server->wait_for_line("thumbnail dir: ")) << server->out() << server->err();
  EXPECT_NE(server->out().find("listening on [::1]:"), std::string::npos);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(TamselProcess, PathVariablesAreRawBytes) {
  // Not UTF-8: used as given, shown with U+FFFD.
  auto server = start({{"NAS_BIND", "127.0.0.1:0"}, {"NAS_DATA_DIR", "state-\xff"}, {"NAS_BROWSE_ROOT", " /srv "}});
  ASSERT_TRUE(server->wait_for_line("thumbnail dir: ")) << server->out() << server->err();
  EXPECT_NE(server->out().find("data dir: state-\xEF\xBF\xBD\n"), std::string::npos) << server->out();
  EXPECT_NE(server->out().find("browse root:  /srv \n"), std::string::npos);
  EXPECT_NE(server->out().find("thumbnail dir: state-\xEF\xBF\xBD/thumbs\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "state-\xff" / "thumbs"));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);

  // Empty: the working directory itself.
  server = start({{"NAS_BIND", "127.0.0.1:0"}, {"NAS_DATA_DIR", ""}});
  ASSERT_TRUE(server->wait_for_line("thumbnail dir: ")) << server->out() << server->err();
  EXPECT_NE(server->out().find("data dir: \n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "thumbs"));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(TamselProcess, DataFolderUnderARegularFileFails) {
  write_file(dir_.path() / "plain", "x");
  const std::string data = (dir_.path() / "plain" / "data").string();
  auto server = start({{"NAS_DATA_DIR", data}, {"NAS_BIND", "127.0.0.1:0"}});
  ASSERT_EQ(server->wait_exit(), 1);
  EXPECT_EQ(server->err().rfind("Error: open storage failed: " + data + ": create data dir failed: " + data + ": ", 0),
            0u)
      << server->err();
  EXPECT_EQ(server->out().find("listening on"), std::string::npos);
}

TEST_F(TamselProcess, UnreadableStoredFilesStopStartUpAndAreKept) {
  struct Case {
    const char* file;
    std::string content;
  } cases[] = {
      {"settings.json", "{not json"},
      {"settings.json", ""},
      {"settings.json", R"({"self_name":"a","password":"","remote_enabled":false})"},
      {"settings.json", R"({"self_name":"a","password":"","remote_enabled":"no","deletable":false})"},
      {"resources.json", R"([{"id":1,"kind":"folder","label":"a","target":"/a","created_at":1}])"},
      {"resources.json", "[{\"id\":1,"},
      {"resources.json", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    const fs::path data = dir_.path() / "data";
    fs::remove_all(data);
    write_file(data / c.file, c.content);
    auto server = start({{"NAS_BIND", "127.0.0.1:0"}});
    ASSERT_EQ(server->wait_exit(), 1);
    EXPECT_EQ(server->err().rfind("Error: open storage failed: data: parse json failed: data/" + std::string(c.file) + ": ", 0), 0u)
        << server->err();
    EXPECT_EQ(server->out().find("listening on"), std::string::npos);
    EXPECT_EQ(read_file(data / c.file), c.content);
  }
}

TEST_F(TamselProcess, PortInUseFailsAfterTheRestore) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string bind_text = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  write_file(dir_.path() / "data" / "resources.json",
             R"([{"id":4,"kind":"url","label":"a","target":"http://nas/a","link_id":7,"created_at":1}])");
  auto server = start({{"NAS_BIND", bind_text}});
  ASSERT_EQ(server->wait_exit(), 1);
  close(holder);
  EXPECT_EQ(server->err().rfind("Error: bind failed: " + bind_text + ": Address already in use", 0), 0u) << server->err();
  expect_in_order(server->out(), {"persisted resource restored into Morvane SDK resource_id=4 link_id=1000 kind=Url "
                                  "target=http://nas/a",
                                  "persisted resource restore completed restored=1 failed=0"});
  EXPECT_EQ(server->out().find("HTTP server stopped"), std::string::npos);
  EXPECT_NE(read_file(dir_.path() / "data" / "resources.json").find("\"link_id\": 1000"), std::string::npos);
}

TEST_F(TamselProcess, LogFilterAndColoursFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      // The default filter: tamsel, app_api and app_link at info; nothing at debug.
      {{}, {"WARN app_link: load linux morvane backend failed", "INFO tamsel: data dir"}, {"DEBUG"}},
      {{{"SPDLOG_LEVEL", "tamsel=debug"}}, {"INFO tamsel: data dir"}, {"app_link"}},
      {{{"SPDLOG_LEVEL", "app_link=warn"}}, {"app_link: load linux morvane backend failed"}, {"tamsel:"}},
      {{{"SPDLOG_LEVEL", "tamsel=loud"}}, {"INFO tamsel: data dir", "app_link: load"}, {}},
      {{{"SPDLOG_LEVEL", "tamsel=info"}, {"NO_COLOR", ""}}, {"\x1b["}, {}},
      {{{"SPDLOG_LEVEL", "tamsel=info"}}, {"INFO tamsel"}, {"\x1b["}},
  };
  for (auto& c : cases) {
    // Some filters hide the start-up lines, so readiness is told by the port.
    c.env.emplace("NAS_BIND", "127.0.0.1:18081");
    auto server = start(c.env);
    ASSERT_TRUE(wait_until_serving(*server, 18081)) << server->out();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0);
    for (const auto& text : c.present) EXPECT_NE(server->out().find(text), std::string::npos) << text << "\n" << server->out();
    for (const auto& text : c.absent) EXPECT_EQ(server->out().find(text), std::string::npos) << text << "\n" << server->out();
  }
}

// A connected loopback socket (close-on-exec), or -1.
int connect_to(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a keep-alive health request on `fd` and waits up to `bound` for the
// start of an answer.
bool answers_health(int fd, std::chrono::milliseconds bound) {
  const std::string request = "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
  pollfd waiting{fd, POLLIN, 0};
  if (poll(&waiting, 1, static_cast<int>(bound.count())) <= 0) return false;
  char buffer[4096];
  return read(fd, buffer, sizeof buffer) > 0;
}

// Seconds of CPU the process has used (user and system).
double cpu_seconds(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(int pid) {
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Out of descriptors, every accept fails at once while connections wait in
// the backlog: the server must wait between attempts, not spin (and flood
// its log), and serve again once descriptors are free.
TEST_F(TamselProcess, RunningOutOfDescriptorsBacksOffAndRecovers) {
  auto server = start({{"NAS_BIND", "127.0.0.1:0"}});
  ASSERT_TRUE(server->wait_for_line("thumbnail dir: ")) << server->out() << server->err();
  const unsigned port = server->listening_port().value();
  ASSERT_TRUE(wait_until_serving(*server, port));
  // In a sanitized build, the first check of a polymorphic type the runtime
  // has not met yet probes memory through a pipe, which fails once the
  // process is out of descriptors and ends it with a false report. A
  // connection reset by the client first makes it meet the system error
  // category, the one accept errors carry.
  {
    const int reset = connect_to(port);
    ASSERT_GE(reset, 0);
    const linger abort_on_close{1, 0};
    setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ASSERT_EQ(write(reset, "GET /v1/hea", 11), 11);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(reset);
    ASSERT_TRUE(wait_until_serving(*server, port));
  }
  // Room for a few connections more than it has open now, no more.
  const rlim_t limit = open_descriptors(server->pid()) + 6;
  const rlimit lowered{limit, limit};
  ASSERT_EQ(prlimit(server->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << strerror(errno);

  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Reading its output meanwhile, so a flood of lines cannot slow it down.
  server->wait_for_stdout([](const std::string&) { return false; }, std::chrono::milliseconds(500));
  const double cpu_before = cpu_seconds(server->pid());
  server->wait_for_stdout([](const std::string&) { return false; }, std::chrono::seconds(3));
  const double cpu_used = cpu_seconds(server->pid()) - cpu_before;
  // Retrying every second at most costs next to nothing; a busy loop would
  // take close to a whole core.
  EXPECT_LT(cpu_used, 0.5) << "seconds of CPU in 3 s";
  // One line per episode of failing accepts, not one per attempt. A
  // descriptor another part of the server frees for a moment (the folder
  // watcher, a file written) can end an episode and start a new one.
  const size_t episodes = count(server->out(), "accept failed: ");
  EXPECT_GE(episodes, 1u);
  EXPECT_LE(episodes, 3u) << server->out().substr(0, 2000);
  EXPECT_NE(server->out().find("accept failed: Too many open files; retrying with back-off"), std::string::npos);

  for (int fd : idle) close(fd);
  ASSERT_TRUE(server->wait_for_line("accepting connections again failed_accepts=")) << server->out().substr(0, 4000);
  EXPECT_NE(http_get(port, "/v1/health").find("200 OK"), std::string::npos);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

// Beyond NAS_MAX_CONNECTIONS a new connection waits in the backlog, answered
// only once an open one closes.
TEST_F(TamselProcess, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  auto server = start({{"NAS_BIND", "127.0.0.1:0"}, {"NAS_MAX_CONNECTIONS", "2"}});
  ASSERT_TRUE(server->wait_for_line("thumbnail dir: ")) << server->out() << server->err();
  const unsigned port = server->listening_port().value();
  const int first = connect_to(port);
  const int second = connect_to(port);
  ASSERT_TRUE(answers_health(first, std::chrono::seconds(10)));
  ASSERT_TRUE(answers_health(second, std::chrono::seconds(10)));
  const int third = connect_to(port);
  ASSERT_GE(third, 0);  // the kernel completes it into the backlog
  EXPECT_FALSE(answers_health(third, std::chrono::milliseconds(500)));
  close(first);
  pollfd waiting{third, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 10000), 1) << "the waiting connection was not served after a slot freed";
  close(second);
  close(third);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

// Every socket of the server is close-on-exec (a child started by anything
// in the process must not keep the listener or a client).
TEST_F(TamselProcess, ServerSocketsAreCloseOnExec) {
  auto server = start({{"NAS_BIND", "127.0.0.1:0"}});
  ASSERT_TRUE(server->wait_for_line("thumbnail dir: ")) << server->out() << server->err();
  const int client = connect_to(server->listening_port().value());
  ASSERT_TRUE(answers_health(client, std::chrono::seconds(10)));
  const fs::path proc = "/proc/" + std::to_string(server->pid());
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with("socket:")) continue;
    ++sockets;
    const std::string info = read_file(proc / "fdinfo" / entry.path().filename());
    const auto flags_at = info.find("flags:");
    ASSERT_NE(flags_at, std::string::npos);
    const unsigned long flags = std::stoul(info.substr(flags_at + 6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << entry.path().filename() << " " << info;
  }
  EXPECT_GE(sockets, 2);  // the listener and the client's connection
  close(client);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

}  // namespace
}  // namespace tamsel_test
