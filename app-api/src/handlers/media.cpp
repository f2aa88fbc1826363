#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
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
// (all-zero key) over the video's path text and 0xFF, then, when its
// metadata can be read (following links), its size as 8 bytes and its
// modification time as 8 bytes of signed seconds since the Unix epoch and
// 4 bytes of nanoseconds, all little-endian. A replaced or touched video
// thus gets a new name.
std::string thumbnail_name(const fs::path& video) {
  std::string bytes = app_core::display_path(video);
  bytes.push_back('\xFF');
  struct stat info;
  if (::stat(video.c_str(), &info) == 0) {
    append_le(bytes, static_cast<std::uint64_t>(info.st_size));
    append_le(bytes, static_cast<std::int64_t>(info.st_mtim.tv_sec));
    append_le(bytes, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
  }
  const std::uint64_t hash =
      app_core::siphash13({}, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  char name[21];
  std::snprintf(name, sizeof name, "%016llx.jpg", static_cast<unsigned long long>(hash));
  return name;
}

// Runs ffmpeg to write one JPEG still of `video` to `output`; absent when it
// did, else the response to give.
std::optional<HttpResponse> generate_thumbnail(const fs::path& video, const fs::path& output) {
  // Seek before opening the input (fast), one frame, 160 pixels wide with
  // the aspect ratio kept, JPEG quality 5, overwriting `output`.
  const ProcessRun run =
      run_process({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-ss", "00:00:01", "-i",
                   video.native(), "-frames:v", "1", "-vf", "scale=160:-1", "-q:v", "5", output.native()});
  if (run.error_number == ENOENT) return ApiError::service_unavailable(std::string(kFfmpegMissing)).response();
  if (run.error_number != 0) {
    return ApiError::internal(app_core::Error(app_core::os_error_text(run.error_number))).response();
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

}  // namespace

HttpReply thumbnail(const ApiState& state, RouteRequest& request) {
  static constexpr std::array<std::string_view, 1> kParams{"path"};
  std::map<std::string, std::string, std::less<>> params;
  if (auto rejection = query_params(request, kParams, params)) return *rejection;
  auto path = params.find("path");
  if (path == params.end()) return HttpResponse::text(400, "Failed to deserialize query string: missing field `path`");

  return HttpReply::defer([state, path = std::move(path->second)] {
    auto root = resolve_directory(state.browse_root);
    if (!root) return ApiError::bad_request("browse root invalid: " + root.error().message()).response();
    auto video = canonical_path(normalize_requested_path(*root, app_core::trim_unicode(path)));
    if (!video) return ApiError::bad_request("video path invalid: " + video.error().message()).response();
    if (!is_within(*video, *root)) return ApiError::bad_request(std::string(kOutsideBrowseRoot)).response();
    struct stat info;
    if (::stat(video->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return ApiError::bad_request("thumbnail path must be a file").response();
    }
    if (!is_video_file(*video)) return ApiError::bad_request("thumbnail path is not a supported video").response();

    // Made on every request, so a thumbnail folder removed while the server
    // runs comes back.
    if (!state.thumb_dir.empty()) {
      std::error_code error;
      fs::create_directories(state.thumb_dir, error);
      if (error) {
        return ApiError::internal(
                   app_core::Error(app_core::os_error_text(error.value()))
                       .context("create thumbnail dir failed: " + app_core::display_path(state.thumb_dir)))
            .response();
      }
    }
    const fs::path cached = state.thumb_dir / thumbnail_name(*video);
    if (::stat(cached.c_str(), &info) != 0) {
      if (auto failed = generate_thumbnail(*video, cached)) return *failed;
    }
    auto bytes = read_file(cached);
    if (!bytes) {
      return ApiError::internal(
                 std::move(bytes).error().context("read thumbnail failed: " + app_core::display_path(cached)))
          .response();
    }
    HttpResponse response{200, {}, std::move(*bytes)};
    response.headers.emplace_back("Content-Type", kJpegContentType);
    response.headers.emplace_back("Cache-Control", kThumbnailCacheControl);
    return response;
  });
}

}  // namespace app_api::handlers
