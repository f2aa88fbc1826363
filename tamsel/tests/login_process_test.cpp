// The console password through the real binary: it is never written to the
// log (standard output, standard error or the runtime log buffer) and it
// leaves the process's environment at start, so child processes (ffmpeg,
// here a stand-in that writes down its environment) never inherit it.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "server_process.h"
#include "test_server.h"

namespace tamsel_test {
namespace {

// The password is a distinctive string, so the final search for its prefix can only match a real
// leak.
constexpr const char* kPassword = "Pa55-word-of-the-owner";

namespace fs = std::filesystem;

TEST(LoginProcess, ThePasswordNeverReachesTheLogNorTheEnvironment) {
  TempDir dir;
  const fs::path child_environment = dir.path() / "ffmpeg-environment";
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "shared");
  std::ofstream(dir.path() / "bin" / "ffmpeg") << "#!/bin/sh\nenv > '" << child_environment.string() << "'\nexit 1\n";
  // owner_all makes the script executable; without that, the server could not start it.
  fs::permissions(dir.path() / "bin" / "ffmpeg", fs::perms::owner_all);
  std::ofstream(dir.path() / "shared" / "clip.mp4") << "not really a video";
  ServerProcess server(TAMSEL_BINARY, dir.path(),
                       {{"PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")},
                        {"NAS_BIND", "127.0.0.1:0"},
                        {"MORVANE_BRIDGE_PATH", (dir.path() / "no-bridge.so").string()},
                        {"NO_COLOR", "1"},
                        {"NAS_CONSOLE_PASSWORD", kPassword}});
  // That line marks the end of startup; on a timeout both outputs are printed.
  ASSERT_TRUE(server.wait_for_line("thumbnail dir: ")) << server.out() << server.err();
  const auto port = server.listening_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(server.out().find("console login required (NAS_CONSOLE_PASSWORD is set)"), std::string::npos);

  HttpClient client(*port);
  const std::map<std::string, std::string> json{{"Content-Type", "application/json"}};
  const std::string wrong = std::string(kPassword) + "!";
  // One extra character must give 401, and this attempt produces the failures=1 log line checked
  // below.
  EXPECT_EQ(client.request("POST", "/v1/login", R"({"password":")" + wrong + R"("})", json).status, 401u);
  const HttpAnswer login =
      client.request("POST", "/v1/login", R"({"password":")" + std::string(kPassword) + R"("})", json);
  ASSERT_EQ(login.status, 200u) << login.body;
  // Keeps only the name=value part of Set-Cookie, the text before the first semicolon, to send
  // back as Cookie.
  const std::string cookie = login.header("Set-Cookie").substr(0, login.header("Set-Cookie").find(';'));
  const HttpAnswer logs = client.request("GET", "/v1/logs?limit=5000", "", {{"Cookie", cookie}});
  ASSERT_EQ(logs.status, 200u);
  EXPECT_NE(logs.body.find("console login failed: wrong password address=127.0.0.1 failures=1"), std::string::npos);
  EXPECT_NE(logs.body.find("console login succeeded address=127.0.0.1"), std::string::npos);
  // A thumbnail starts the stand-in ffmpeg.
  const HttpAnswer thumbnail =
      client.request("GET", "/v1/media/thumbnail?path=" + percent_encode((dir.path() / "shared" / "clip.mp4").string()),
                     "", {{"Cookie", cookie}});
  EXPECT_NE(thumbnail.status, 401u) << thumbnail.body;
  std::ifstream written(child_environment);
  const std::string inherited{std::istreambuf_iterator<char>(written), {}};
  EXPECT_NE(inherited.find("NAS_BIND=127.0.0.1:0"), std::string::npos) << "the stand-in did not run: " << inherited;
  // The variable's name must be absent altogether, not only its value.
  EXPECT_EQ(inherited.find("NAS_CONSOLE_PASSWORD"), std::string::npos) << inherited;

  // Stopping the server first means its standard output and standard error are complete before
  // they are searched.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  for (const std::string* text : {&logs.body, &server.out(), &server.err()}) {
    EXPECT_EQ(text->find("Pa55-word"), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace tamsel_test
