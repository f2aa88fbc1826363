// Shared by the end-to-end tests that run tamsel with the real C bridge and
// link SDK: plain HTTP requests to the server, small file helpers, and the
// fixture that moves each test into a private network namespace before it
// starts anything.
//
// A target compiling bridge_fixture.cpp defines TAMSEL_BINARY and
// TAMSEL_BRIDGE_FILE (the built tamsel and libmorvane_bridge.so).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "private_network.h"
#include "server_process.h"

namespace tamsel_test {

std::string read_file(const std::filesystem::path& path);
// Writes `text` to `path`, creating the folders above it.
void write_file(const std::filesystem::path& path, const std::string& text);

struct HttpAnswer {
  int status = 0;
  nlohmann::json body;  // null when the body is not JSON
  std::string raw;      // the whole answer, for failure messages
};

// One HTTP/1.0 request to loopback (the server closes after answering).
HttpAnswer http(unsigned port, const std::string& method, const std::string& target, const std::string& body = "");

class BridgeProcess : public ::testing::Test {
 protected:
  virtual Network network() const { return Network::kLan; }

  void SetUp() override;

  // Starts tamsel in the test's folder with the real bridge (unless `extra`
  // names another), its data folder at <dir>/data, its browse root at
  // <dir>/shared, plain console lines and an HTTP port of its own.
  std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> extra = {});

  // Waits until start-up is over and returns the HTTP port (0 when it never got there).
  static unsigned serving(ServerProcess& server);

  static void stop(ServerProcess& server);

  TempDir dir_;
  bool isolated_ = false;
};

}  // namespace tamsel_test
