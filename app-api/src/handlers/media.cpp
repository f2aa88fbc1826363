#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "../process.h"
#include "app_api/extract.h"
#include "app_core/siphash.h"
#include "app_core/text.h"
#include "fs_paths.h"
#include "handlers.h"

namespace app_api::handlers {
namespace {

namespace fs = std::filesystem;

// Compared with the extension lower-cased (ASCII only). The web console
// keeps the same list.
constexpr std::array<std::string_view, 26> kVideoExtensions{
    "rm",  "ts",  "3gp", "avi", "asf", "f4v",  "flv",  "m3u",  "m4v",  "mkv",  "mp4",  "mpg",  "mov",
    "mts", "ogv", "vob", "wmv", "wtv", "m2ts", "m3u8", "mk3d", "mpeg", "rmvb", "webm", "divx", "dvr-ms"};

constexpr std::string_view kJpegContentType = "image/jpeg";
// Clients may keep a still for a day; the server keeps it as long as the
// video's path, size and modification time stay the same.
constexpr std::string_view kThumbnailCacheControl = "public, max-age=86400";
constexpr std::string_view kFfmpegMissing = "ffmpeg is not installed or not available in PATH";
constexpr std::string_view kFfmpegFailed = "ffmpeg failed to generate thumbnail";
constexpr std::string_view kThumbnailsBusy = "too many thumbnails are being made at once; try again shortly";

// The extension is what follows the last dot of the file name; a name whose
// only dot is its first character (".mp4") has none.
bool is_video_file(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  if (!app_core::is_valid_utf8(extension)) return false;
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) != kVideoExtensions.end();
}

template <class T>
void append_le(std::string& bytes, T value) {
  for (std::size_t i = 0; i < sizeof value; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The cache file name of a still: 16 lower-case hex digits of SipHash-1-3
// (all-zero key) over the video's path text and 0xFF, then its size as 8
// bytes and its modification time as 8 bytes of signed seconds since the
// Unix epoch and 4 bytes of nanoseconds, all little-endian. A replaced or
// touched video thus gets a new name. `info` is the metadata of the file
// as opened (the one ffmpeg reads), `video` the path it was asked for by.
std::string thumbnail_name(const fs::path& video, const struct stat& info) {
  std::string bytes = app_core::path_text(video);
  bytes.push_back('\xFF');
  append_le(bytes, static_cast<std::uint64_t>(info.st_size));
  append_le(bytes, static_cast<std::int64_t>(info.st_mtim.tv_sec));
  append_le(bytes, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
  const std::uint64_t hash =
      app_core::siphash13({}, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  char name[21];
  std::snprintf(name, sizeof name, "%016llx.jpg", static_cast<unsigned long long>(hash));
  return name;
}

// Closes a descriptor when the last holder lets go of it: the video stays
// open from the confinement check until ffmpeg has read it, across pools.
class OpenVideo {
 public:
  explicit OpenVideo(int fd) : fd_(fd) {}
  OpenVideo(const OpenVideo&) = delete;
  OpenVideo& operator=(const OpenVideo&) = delete;
  ~OpenVideo() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Stills being made or waiting for the thumbnail pool, in the whole process
// (the pool is the process's too). Beyond the bound a request is refused at
// once instead of joining a queue that could take minutes to clear.
constexpr int kMaxThumbnailJobs = 8;
std::atomic<int> g_thumbnail_jobs{0};  // relaxed: only a count, it orders nothing

// One place in the thumbnail queue, given back when the job is done (or
// dropped unrun at shut-down).
class ThumbnailJob {
 public:
  static std::shared_ptr<ThumbnailJob> try_take() {
    if (g_thumbnail_jobs.fetch_add(1, std::memory_order_relaxed) >= kMaxThumbnailJobs) {
      g_thumbnail_jobs.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    return std::shared_ptr<ThumbnailJob>(new ThumbnailJob);
  }
  ~ThumbnailJob() { g_thumbnail_jobs.fetch_sub(1, std::memory_order_relaxed); }

 private:
  ThumbnailJob() = default;
};

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Runs ffmpeg to write one JPEG still of the open video to `output`; absent
// when it did, else the response to give. `video` is the path the still is
// named after; ffmpeg reads the descriptor, which it inherits as its
// descriptor 3, so a path changed since the checks cannot redirect it.
std::optional<HttpResponse> generate_thumbnail(const OpenVideo& video, const fs::path& output,
                                               std::chrono::milliseconds time_limit) {
  // Seek before opening the input (fast), one frame, 160 pixels wide with
  // the aspect ratio kept, JPEG quality 5, overwriting `output`.
  const ProcessRun run =
      run_process({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-ss", "00:00:01", "-i",
                   "/proc/self/fd/3", "-frames:v", "1", "-vf", "scale=160:-1", "-q:v", "5", output.native()},
                  ProcessOptions{.pass_as_fd3 = video.fd(), .time_limit = time_limit});
  if (run.error_number == ENOENT) return ApiError::service_unavailable(std::string(kFfmpegMissing)).response();
  if (run.error_number != 0) {
    return ApiError::internal(app_core::Error(app_core::os_error_text(run.error_number))).response();
  }
  if (run.timed_out) {
    // Whatever it wrote is not a still: leave no cache file that later
    // requests would serve.
    ::unlink(output.c_str());
    return ApiError::internal(app_core::Error("ffmpeg did not finish within " + seconds_text(time_limit) +
                                              " and was stopped; no thumbnail was made"))
        .response();
  }
  if (run.succeeded()) return std::nullopt;
  // A partial output is left in place: the cache only tests for existence,
  // so it is served as it is by later requests.
  const std::string text(app_core::trim_unicode(app_core::to_utf8_lossy(run.err)));
  return ApiError::service_unavailable(text.empty() ? std::string(kFfmpegFailed)
                                                    : std::string(kFfmpegFailed) + ": " + text)
      .response();
}

app_core::Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return app_core::Error(app_core::os_error_text(errno));
  std::string bytes;
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return app_core::Error(app_core::os_error_text(error));
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

HttpResponse still_response(const fs::path& cached) {
  auto bytes = read_file(cached);
  if (!bytes) {
    return ApiError::internal(std::move(bytes).error().context("read thumbnail failed: " + app_core::path_text(cached)))
        .response();
  }
  HttpResponse response{200, {}, std::move(*bytes), kJpegContentType, nullptr};
  response.headers.emplace_back("Cache-Control", kThumbnailCacheControl);
  return response;
}

// The checks and the cache lookup, on the blocking pool; a still that has
// to be made is handed to the thumbnail pool.
HttpReply find_or_make_still(const ApiState& state, std::string_view requested) {
  auto root = resolve_directory(state.browse_root);
  if (!root) return ApiError::bad_request("browse root invalid: " + root.error().message()).response();
  auto video = canonical_path(normalize_requested_path(*root, app_core::trim_unicode(requested)));
  if (!video) return ApiError::bad_request("video path invalid: " + video.error().message()).response();
  if (!is_within(*video, *root)) return ApiError::bad_request(std::string(kOutsideBrowseRoot)).response();
  struct stat info;
  if (::stat(video->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return ApiError::bad_request("thumbnail path must be a file").response();
  }
  if (!is_video_file(*video)) return ApiError::bad_request("thumbnail path is not a supported video").response();
  // Opened the way browsing opens folders, component by component without
  // following links: a folder swapped for a link since the checks above
  // fails here instead of leading out of the root. Non-blocking, so a FIFO
  // swapped in cannot hold the thread.
  auto opened = open_within(*root, *video, O_RDONLY | O_NONBLOCK);
  if (!opened) return ApiError::bad_request("video path invalid: " + opened.error().message()).response();
  auto open_video = std::make_shared<OpenVideo>(*opened);
  if (::fstat(open_video->fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return ApiError::bad_request("thumbnail path must be a file").response();
  }

  // Made on every request, so a thumbnail folder removed while the server
  // runs comes back.
  if (!state.thumb_dir.empty()) {
    std::error_code error;
    fs::create_directories(state.thumb_dir, error);
    if (error) {
      return ApiError::internal(app_core::Error(app_core::os_error_text(error.value()))
                                    .context("create thumbnail dir failed: " + app_core::path_text(state.thumb_dir)))
          .response();
    }
  }
  fs::path cached = state.thumb_dir / thumbnail_name(*video, info);
  if (::stat(cached.c_str(), &info) == 0) return still_response(cached);

  auto job = ThumbnailJob::try_take();
  if (!job) return ApiError::service_unavailable(std::string(kThumbnailsBusy)).response();
  return HttpReply::defer(
      [open_video, job, cached = std::move(cached), time_limit = state.thumbnail_time_limit,
       metrics = state.metrics]() -> HttpReply {
        // Every attempt counts as a run, ffmpeg missing or stuck included.
        metrics->thumbnails.runs.fetch_add(1, std::memory_order_relaxed);
        if (auto failed = generate_thumbnail(*open_video, cached, time_limit)) {
          metrics->thumbnails.failures.fetch_add(1, std::memory_order_relaxed);
          return *failed;
        }
        return still_response(cached);
      },
      WorkPool::kThumbnails);
}

}  // namespace

HttpReply thumbnail(const ApiState& state, RouteRequest& request) {
  static constexpr std::array<std::string_view, 1> kParams{"path"};
  std::map<std::string, std::string, std::less<>> params;
  if (auto rejection = query_params(request, kParams, params)) return *rejection;
  auto path = params.find("path");
  if (path == params.end()) return HttpResponse::text(400, "Failed to deserialize query string: missing field `path`");
  return HttpReply::defer([state, path = std::move(path->second)] { return find_or_make_still(state, path); });
}

}  // namespace app_api::handlers
