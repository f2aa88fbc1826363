/*
 * Implements the helpers declared in bridge_fixture.h: whole-file reads and writes, a one-shot
 * HTTP/1.0 client that reads until the server closes and then parses the status and JSON body, and
 * the BridgeProcess steps. SetUp must first move the test into a private network namespace; only
 * then does start() launch tamsel, serving() waits for start-up and stop() ends the process with
 * SIGTERM.
 */
#include "bridge_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace tamsel_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

HttpAnswer http(unsigned port, const std::string& method, const std::string& target, const std::string& body) {
  HttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // HTTP/1.0 makes the server close after one answer, so the read loop below ends at end of
    // stream.
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: localhost\r\n";
    if (!body.empty()) {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    // A short write skips the read, leaving raw empty and the status 0.
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.raw.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  // After "HTTP/1.x " the status code is the next three characters, e.g. "HTTP/1.0 200 OK" gives
  // 200; the size check makes sure all three are there.
  if (answer.raw.rfind("HTTP/1.", 0) == 0 && answer.raw.size() > 12) answer.status = std::stoi(answer.raw.substr(9, 3));
  if (const auto end = answer.raw.find("\r\n\r\n"); end != std::string::npos) {
    // Parsing without exceptions marks text that is not JSON, including an empty body, as
    // discarded, which is then stored as null.
    answer.body = json::parse(answer.raw.substr(end + 4), nullptr, false);
    if (answer.body.is_discarded()) answer.body = nullptr;
  }
  return answer;
}

void BridgeProcess::SetUp() {
  const std::string failure = enter_private_network(network());
  ASSERT_EQ(failure, "") << "refusing to start the real SDK outside a private network namespace";
  // Set only after the assertion passes, because a failing ASSERT returns from SetUp and start()
  // then throws.
  isolated_ = true;
}

std::unique_ptr<ServerProcess> BridgeProcess::start(std::map<std::string, std::string> extra) {
  if (!isolated_) throw std::logic_error("tamsel with the real SDK runs only in a private network namespace");
  // emplace keeps a key the caller already put in `extra`, so a test can override any of these
  // defaults.
  extra.emplace("MORVANE_BRIDGE_PATH", TAMSEL_BRIDGE_FILE);
  extra.emplace("NAS_DATA_DIR", (dir_.path() / "data").string());
  extra.emplace("NAS_BROWSE_ROOT", (dir_.path() / "shared").string());
  extra.emplace("NO_COLOR", "1");
  // Port 0 lets the system choose the HTTP port; serving() reads it back from the process.
  extra.emplace("NAS_BIND", "127.0.0.1:0");
  // No relays unless a test brings its own: nothing answers at the built-in
  // addresses, and after 5 s of silence the SDK opens its UDP sockets again,
  // which would end the UDP sessions a test has open at that moment.
  extra.emplace("MORVANE_RELAY_ADDRS", "");
  extra.emplace("MORVANE_RELAY_HOSTS", "");
  return std::make_unique<ServerProcess>(TAMSEL_BINARY, dir_.path(), extra);
}

unsigned BridgeProcess::serving(ServerProcess& server) {
  // The thumbnail-folder line marks the end of start-up; a missing line or unknown port gives 0.
  if (!server.wait_for_line("thumbnail dir: ")) return 0;
  return server.listening_port().value_or(0);
}

void BridgeProcess::stop(ServerProcess& server) {
  // A clean shut-down on SIGTERM must end with exit status 0; otherwise both output streams are
  // printed.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.out() << server.err();
}

}  // namespace tamsel_test
