// GET /v1/media/thumbnail through the real HTTP server: stills made by the
// real ffmpeg from a clip the test generates, and by small stand-in ffmpeg
// scripts (put first on PATH) for the failure modes and the exact command
// line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app_core/siphash.h"
#include "server_process.h"
#include "test_server.h"

extern char** environ;

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using app_core::Json;

constexpr const char* kJpegStart = "\xFF\xD8";

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a program found through PATH, input from /dev/null, both outputs into
// `log`; returns the wait status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> arguments;
  for (const auto& a : argv) arguments.push_back(const_cast<char*>(a.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

template <class T>
void append_le(std::string& bytes, T value) {
  for (std::size_t i = 0; i < sizeof value; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The documented cache file name: SipHash-1-3 (zero key) over the path
// text, 0xFF, the size (u64), the modification time's seconds (i64) and
// nanoseconds (u32), little-endian; 16 hex digits and ".jpg".
std::string documented_cache_name(const fs::path& video) {
  struct stat info;
  if (stat(video.c_str(), &info) != 0) throw std::runtime_error("stat failed");
  std::string bytes = video.string() + '\xFF';
  append_le(bytes, std::uint64_t(info.st_size));
  append_le(bytes, std::int64_t(info.st_mtim.tv_sec));
  append_le(bytes, std::uint32_t(info.st_mtim.tv_nsec));
  const auto hash = app_core::siphash13({}, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.jpg", static_cast<unsigned long long>(hash));
  return name;
}

std::string error_body(const std::string& message) {
  Json body = Json::object();
  body["ok"] = false;
  body["message"] = message;
  return body.dump();
}

// The test folder:
//   shared/clip.mp4     the browse root with a copy of the generated clip
//   thumbs/             the thumbnail folder (made by the server)
//   bin/                where stand-in ffmpeg scripts go; PATH is set to it
class ThumbnailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip_dir_ = new TempDir;
    const fs::path clip = clip_dir_->path() / "clip.mp4";
    const fs::path log = clip_dir_->path() / "ffmpeg.log";
    const int status = run_program({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                    "-i", "testsrc=duration=3:size=320x240:rate=10", clip.string()},
                                   log);
    ASSERT_NE(status, -1) << "ffmpeg is not on PATH; scripts/setup installs it";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
  }
  static void TearDownTestSuite() {
    delete clip_dir_;
    clip_dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(clip_dir_->path() / "clip.mp4"));
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    base_ = fs::canonical(dir_.path());
    root_ = base_ / "shared";
    thumbs_ = base_ / "thumbs";
    bin_ = base_ / "bin";
    fs::create_directories(root_);
    fs::create_directories(bin_);
    fs::copy_file(clip_dir_->path() / "clip.mp4", root_ / "clip.mp4");
    start_server(root_, thumbs_);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
  }

  void start_server(const fs::path& browse_root, const fs::path& thumb_dir,
                    std::chrono::milliseconds time_limit = app_api::kThumbnailTimeLimit) {
    client_.reset();
    server_.reset();
    auto storage = app_storage::AppStorage::connect(base_ / "data");
    ASSERT_TRUE(storage.ok()) << storage.error().full_chain();
    server_.emplace(
        app_api::ApiState{browse_root, thumb_dir, *storage,
                          app_link::LinkEngine(std::make_shared<app_link::MockBackend>(app_core::AppSettings{})),
                          app_api::RuntimeLogBuffer(100), time_limit});
    client_.emplace(server_->port());
  }

  HttpAnswer thumbnail(const std::string& path) {
    return client_->request("GET", "/v1/media/thumbnail?path=" + percent_encode(path));
  }

  // The server finds ffmpeg through the PATH of the process: these switch it
  // between the real one, none and a stand-in.
  void use_real_ffmpeg() { setenv("PATH", saved_path_.value_or("/usr/bin:/bin").c_str(), 1); }
  void use_no_ffmpeg() {
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    setenv("PATH", bin_.c_str(), 1);
  }
  // `body` runs under /bin/sh with the usual tools on its own PATH and the
  // output path in $out.
  void use_stand_in(const std::string& body, fs::perms mode = fs::perms::owner_all) {
    use_no_ffmpeg();
    write_file(bin_ / "ffmpeg", "#!/bin/sh\nPATH=/usr/bin:/bin\nfor out; do :; done\n" + body + "\n");
    fs::permissions(bin_ / "ffmpeg", mode);
  }

  std::set<fs::path> cached() const {
    std::set<fs::path> files;
    if (fs::exists(thumbs_)) {
      for (const auto& e : fs::directory_iterator(thumbs_)) files.insert(e.path());
    }
    return files;
  }

  static inline TempDir* clip_dir_ = nullptr;
  TempDir dir_;
  std::optional<std::string> saved_path_;
  fs::path base_;
  fs::path root_;
  fs::path thumbs_;
  fs::path bin_;
  std::optional<TestServer> server_;
  std::optional<HttpClient> client_;
};

TEST_F(ThumbnailTest, RealFfmpegMakesAJpegThatIsServedFromTheCacheUntilTheVideoChanges) {
  const fs::path clip = root_ / "clip.mp4";
  use_real_ffmpeg();
  const auto first = thumbnail("clip.mp4");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.header("Cache-Control"), "public, max-age=86400");
  EXPECT_TRUE(first.body.starts_with(kJpegStart));
  const fs::path still = thumbs_ / documented_cache_name(clip);
  EXPECT_EQ(cached(), std::set<fs::path>{still});
  EXPECT_EQ(read_file(still), first.body);

  // Without any ffmpeg, the same video (however it is spelled) comes from
  // the cache.
  use_no_ffmpeg();
  for (const std::string& spelling : std::vector<std::string>{"clip.mp4", " ./clip.mp4 ", clip.string()}) {
    const auto again = thumbnail(spelling);
    EXPECT_EQ(again.status, 200u) << spelling;
    EXPECT_EQ(again.body, first.body) << spelling;
  }

  // A new modification time is a new cache name: ffmpeg is needed again.
  const timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
  EXPECT_EQ(thumbnail("clip.mp4").body, error_body("ffmpeg is not installed or not available in PATH"));
  use_real_ffmpeg();
  EXPECT_EQ(thumbnail("clip.mp4").status, 200u);
  EXPECT_EQ(cached(), (std::set<fs::path>{still, thumbs_ / documented_cache_name(clip)}));
}

TEST_F(ThumbnailTest, RunsFfmpegWithExactlyTheDocumentedArgumentsAndNoInput) {
  // Writes a megabyte to each output before the still, standard error first:
  // the server must read both pipes as they fill.
  use_stand_in("printf '%s\\n' \"$@\" > " + (base_ / "argv").string() + "\n" + "readlink /proc/$$/fd/0 > " +
               (base_ / "stdin").string() + "\n" + "readlink /proc/$$/fd/3 > " + (base_ / "fd3").string() + "\n" +
               "head -c 1048576 /dev/zero | tr '\\000' e >&2\n"
               "head -c 1048576 /dev/zero\n"
               "printf '\\377\\330 still' > \"$out\"");
  fs::create_directory(root_ / "sub");
  const auto answer = thumbnail(" sub/../clip.mp4 ");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, "\xFF\xD8 still");

  // The video is handed over open, as descriptor 3 (see
  // AFolderSwappedForALinkAfterTheChecksCannotRedirectFfmpeg).
  const fs::path video = root_ / "clip.mp4";
  const std::string expected_argv =
      "-nostdin\n-y\n-hide_banner\n-loglevel\nerror\n-ss\n00:00:01\n-i\n"
      "/proc/self/fd/3\n-frames:v\n1\n-vf\nscale=160:-1\n-q:v\n5\n" +
      (thumbs_ / documented_cache_name(video)).string() + "\n";
  EXPECT_EQ(read_file(base_ / "argv"), expected_argv);
  EXPECT_EQ(read_file(base_ / "stdin"), "/dev/null\n");
  EXPECT_EQ(read_file(base_ / "fd3"), video.string() + "\n");
}

TEST_F(ThumbnailTest, FfmpegFailuresBecomeErrorsWithItsOwnWords) {
  const std::string still = (thumbs_ / documented_cache_name(root_ / "clip.mp4")).string();
  struct Case {
    std::string script;
    unsigned status;
    std::string message;
  } cases[] = {
      {"printf '  moov atom not found\\n\\n' >&2; exit 1", 503,
       "ffmpeg failed to generate thumbnail: moov atom not found"},
      {"exit 3", 503, "ffmpeg failed to generate thumbnail"},
      {"printf ' \\n\\t ' >&2; exit 1", 503, "ffmpeg failed to generate thumbnail"},
      {"printf 'bad \\377 byte' >&2; exit 1", 503, "ffmpeg failed to generate thumbnail: bad \uFFFD byte"},
      {"echo killed >&2; kill -KILL $$", 503, "ffmpeg failed to generate thumbnail: killed"},
      {"echo ignored >&2; exit 0", 500, "read thumbnail failed: " + still},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    use_stand_in(c.script);
    const auto answer = thumbnail("clip.mp4");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, error_body(c.message));
  }
  EXPECT_EQ(cached(), std::set<fs::path>{});
}

TEST_F(ThumbnailTest, WhatAFailedRunLeftBehindIsServedLater) {
  use_stand_in("printf partial > \"$out\"; echo 'error while decoding' >&2; exit 1");
  EXPECT_EQ(thumbnail("clip.mp4").body, error_body("ffmpeg failed to generate thumbnail: error while decoding"));
  use_no_ffmpeg();
  const auto later = thumbnail("clip.mp4");
  EXPECT_EQ(later.status, 200u);
  EXPECT_EQ(later.body, "partial");
}

TEST_F(ThumbnailTest, AnFfmpegThatCannotBeStartedIsReported) {
  use_no_ffmpeg();
  const auto missing = thumbnail("clip.mp4");
  EXPECT_EQ(missing.status, 503u);
  EXPECT_EQ(missing.body, error_body("ffmpeg is not installed or not available in PATH"));

  use_stand_in("exit 0", fs::perms::owner_read | fs::perms::owner_write);  // found, not executable
  const auto refused = thumbnail("clip.mp4");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, error_body("Permission denied (os error 13)"));
}

TEST_F(ThumbnailTest, OnlyVideoFilesInsideTheRootAreAccepted) {
  fs::create_directories(base_ / "outside");
  fs::create_directories(base_ / "shared2");
  fs::create_directories(root_ / "folder");
  fs::create_directories(root_ / "folder.mp4");
  write_file(root_ / "clip.MKV", "mkv");
  write_file(root_ / "notes.txt", "");
  write_file(root_ / ".mp4", "");
  write_file(root_ / "noext", "");
  write_file(root_ / "trailing.", "");
  write_file(base_ / "outside" / "x.mp4", "");
  write_file(base_ / "shared2" / "x.mp4", "");
  ASSERT_EQ(mkfifo((root_ / "fifo.mp4").c_str(), 0644), 0);
  fs::create_symlink("../outside/x.mp4", root_ / "escape.mp4");
  use_stand_in("printf '\\377\\330' > \"$out\"");

  const std::string not_video = "thumbnail path is not a supported video";
  const std::string not_file = "thumbnail path must be a file";
  const std::string outside = "path is outside the configured browse root";
  struct Case {
    std::string path;
    unsigned status;
    std::string message;  // empty for a still
  } cases[] = {
      {"clip.MKV", 200, ""},
      {"notes.txt", 400, not_video},
      {".mp4", 400, not_video},
      {"noext", 400, not_video},
      {"trailing.", 400, not_video},
      {"folder", 400, not_file},
      {"folder.mp4", 400, not_file},
      {"fifo.mp4", 400, not_file},
      {"", 400, not_file},  // the root itself
      {(base_ / "outside" / "x.mp4").string(), 400, outside},
      {"../outside/x.mp4", 400, outside},
      {"escape.mp4", 400, outside},
      {"../shared2/x.mp4", 400, outside},
      {"missing.mp4", 400, "video path invalid: No such file or directory (os error 2)"},
      {"clip.MKV/x.mp4", 400, "video path invalid: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = thumbnail(c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.message.empty() ? std::string("\xFF\xD8") : error_body(c.message));
  }
  // Refused requests leave nothing behind.
  EXPECT_EQ(cached(), std::set<fs::path>{thumbs_ / documented_cache_name(root_ / "clip.MKV")});

  const auto no_path = client_->request("GET", "/v1/media/thumbnail");
  EXPECT_EQ(no_path.status, 400u);
  EXPECT_EQ(no_path.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ThumbnailTest, NeedsAUsableRootAndThumbnailFolder) {
  use_stand_in("printf '\\377\\330' > \"$out\"");
  write_file(base_ / "plain-file", "");

  start_server(base_ / "missing", thumbs_);
  EXPECT_EQ(thumbnail("clip.mp4").body, error_body("browse root invalid: No such file or directory (os error 2)"));
  start_server(base_ / "plain-file", thumbs_);
  EXPECT_EQ(thumbnail("clip.mp4").body, error_body("browse root invalid: not a directory"));

  const fs::path blocked = base_ / "plain-file" / "thumbs";
  start_server(root_, blocked);
  const auto answer = thumbnail("clip.mp4");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, error_body("create thumbnail dir failed: " + blocked.string()));

  // The folder is made again on every request.
  start_server(root_, thumbs_);
  EXPECT_EQ(thumbnail("clip.mp4").status, 200u);
  fs::remove_all(thumbs_);
  EXPECT_EQ(thumbnail("clip.mp4").status, 200u);
  EXPECT_TRUE(fs::is_directory(thumbs_));
}

// ffmpeg gets standard input, its two pipes and the video, nothing else: no
// listener (a restarted server could not bind while a long run holds it),
// no client connection, no descriptor of the test program either.
TEST_F(ThumbnailTest, FfmpegInheritsNoDescriptorButItsPipesAndTheVideo) {
  // ls lists what it inherited from the stand-in (which got it from the
  // server), with its standard output sent to the listing and its own handle
  // on the listed folder besides.
  use_stand_in("ls -l /proc/self/fd > " + (base_ / "fds").string() + "\nprintf '\\377\\330' > \"$out\"");
  HttpClient idle(server_->port());  // one more open connection to leak
  ASSERT_EQ(idle.request("GET", "/v1/health").status, 200u);
  ASSERT_EQ(thumbnail("clip.mp4").status, 200u);

  std::map<int, std::string> descriptors;
  std::istringstream listing(read_file(base_ / "fds"));
  for (std::string line; std::getline(listing, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/")) continue;  // ls reading the folder
    descriptors[std::stoi(line.substr(space + 1, arrow - space - 1))] = target;
  }
  ASSERT_EQ(descriptors.size(), 4u) << read_file(base_ / "fds");
  EXPECT_EQ(descriptors[0], "/dev/null");
  EXPECT_EQ(descriptors[1], (base_ / "fds").string());
  EXPECT_TRUE(descriptors[2].starts_with("pipe:")) << descriptors[2];
  EXPECT_EQ(descriptors[3], (root_ / "clip.mp4").string());
}

// The checks run on the path; a folder on the way swapped for a link to
// outside the root after them must not change what ffmpeg reads. The
// stand-in makes the swap itself, at the last moment: before it opens its
// input.
TEST_F(ThumbnailTest, AFolderSwappedForALinkAfterTheChecksCannotRedirectFfmpeg) {
  fs::create_directories(root_ / "sub");
  fs::create_directories(base_ / "outside");
  write_file(root_ / "sub" / "clip.mp4", "inside");
  write_file(base_ / "outside" / "clip.mp4", "SECRET");
  const std::string cache_name = documented_cache_name(root_ / "sub" / "clip.mp4");
  use_stand_in("mv " + (root_ / "sub").string() + " " + (root_ / "sub.moved").string() + "\nln -s ../outside " +
               (root_ / "sub").string() +
               "\nprev=\nfor a; do [ \"$prev\" = -i ] && in=$a; prev=$a; done\ncat \"$in\" > \"$out\"");
  const auto answer = thumbnail("sub/clip.mp4");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, "inside");
  // Named after the path that was asked for, as ever.
  EXPECT_EQ(cached(), std::set<fs::path>{thumbs_ / cache_name});
  // Once swapped, the path itself leads outside and is refused.
  EXPECT_EQ(thumbnail("sub/clip.mp4").body, error_body("path is outside the configured browse root"));
}

// Slow stills take the thumbnail pool's two threads and queue behind them;
// the console's settings poll, on the blocking pool, still answers at once.
// Beyond the queue's bound a request is refused straight away.
TEST_F(ThumbnailTest, HeldFfmpegRunsNeitherStallOtherRequestsNorQueueWithoutBound) {
  const fs::path started = base_ / "started";
  const fs::path release = base_ / "release";
  fs::create_directories(started);
  use_stand_in("touch " + started.string() + "/$$\nwhile [ ! -e " + release.string() +
               " ]; do sleep 0.05; done\nprintf '\\377\\330' > \"$out\"");
  // Ten different videos, so no request is a cache hit of another.
  constexpr int kRequests = 10;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kRequests; ++i) {
    fs::copy_file(root_ / "clip.mp4", root_ / ("clip" + std::to_string(i) + ".mp4"));
    clients.push_back(std::make_unique<HttpClient>(server_->port()));
    clients.back()->send("GET", "/v1/media/thumbnail?path=clip" + std::to_string(i) + ".mp4");
  }
  const auto running = [&] { return std::distance(fs::directory_iterator(started), fs::directory_iterator{}); };
  for (int i = 0; i < 3000 && running() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(running(), 2);

  const auto settings = client_->request("GET", "/v1/settings");
  EXPECT_EQ(settings.status, 200u);
  EXPECT_EQ(running(), 2);  // the rest wait for a thumbnail thread

  // Eight stills may be under way or waiting; the other two are refused
  // without waiting for any run.
  std::set<int> refused;
  for (int round = 0; round < 300 && refused.size() < 2; ++round) {
    for (int i = 0; i < kRequests; ++i) {
      if (refused.contains(i) || !clients[i]->readable(std::chrono::milliseconds(10))) continue;
      const auto answer = clients[i]->receive();
      EXPECT_EQ(answer.status, 503u);
      EXPECT_EQ(answer.body, error_body("too many thumbnails are being made at once; try again shortly"));
      refused.insert(i);
    }
  }
  EXPECT_EQ(refused.size(), 2u);

  write_file(release, "");
  for (int i = 0; i < kRequests; ++i) {
    if (refused.contains(i)) continue;
    const auto answer = clients[i]->receive();
    EXPECT_EQ(answer.status, 200u) << answer.body;
  }
  EXPECT_EQ(running(), kRequests - 2);
}

// A run that does not end is killed at the time limit, with whatever it
// started; it leaves no cache file that later requests would serve.
TEST_F(ThumbnailTest, FfmpegIsStoppedAtTheTimeLimit) {
  start_server(root_, thumbs_, std::chrono::milliseconds(1500));
  const fs::path helper_pid = base_ / "helper.pid";
  use_stand_in("printf partial > \"$out\"\nsleep 1000 &\necho $! > " + helper_pid.string() + "\nwait");
  const auto answer = thumbnail("clip.mp4");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, error_body("ffmpeg did not finish within 1500 ms and was stopped; no thumbnail was made"));
  EXPECT_EQ(cached(), std::set<fs::path>{});

  // The shell's helper went with it (it may linger a moment as a zombie
  // until something reaps it).
  const std::string pid = read_file(helper_pid);
  ASSERT_FALSE(pid.empty());
  const fs::path stat_file = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    const std::string stat = read_file(stat_file);
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << read_file(stat_file);
}

}  // namespace
}  // namespace tamsel_test
