// download, verify and seek-test: commands that play a file through a
// Player and do something with every chunk (write it, compare it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>

#include "commands.h"
#include "morvane_headset/player.h"

namespace morvane_headset::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How much seek-test reads after each seek, and how far past the end it seeks.
constexpr std::int64_t kSeekTestReadBytes = 3 * 1024 * 1024;
constexpr std::int64_t kPastEndBytes = 1024 * 1024;
constexpr int kCreateMode = 0644;

std::string os_error(int error_number) { return std::strerror(error_number); }

// A read-only local file that chunks are compared with. Owns its descriptor.
class LocalFile {
 public:
  static Result<LocalFile> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::failure("cannot open " + path + ": " + os_error(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      const int error = errno;
      ::close(fd);
      return Status::failure("cannot stat " + path + ": " + os_error(error));
    }
    return LocalFile(fd, info.st_size);
  }
  LocalFile(LocalFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_(other.size_), scratch_(std::move(other.scratch_)) {}
  LocalFile& operator=(LocalFile&&) = delete;
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::int64_t size() const { return size_; }

  // Offset of the first byte of `data` (which belongs at `offset`) that is
  // not what the local file holds there; bytes past the local end differ.
  Result<std::optional<std::int64_t>> first_difference(std::int64_t offset, ByteView data) {
    scratch_.resize(data.size());
    std::size_t have = 0;
    while (have < data.size()) {
      const ssize_t n = ::pread(fd_, scratch_.data() + have, data.size() - have, offset + static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::failure("cannot read the local file: " + os_error(errno));
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    const auto differ = std::mismatch(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(have), scratch_.begin());
    const auto same = static_cast<std::int64_t>(differ.first - data.begin());
    if (same == static_cast<std::int64_t>(data.size())) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(offset + same);
  }

 private:
  LocalFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}

  int fd_;
  std::int64_t size_;
  Bytes scratch_;
};

Status write_at(int fd, std::int64_t offset, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::failure("cannot write the output file: " + os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

using ChunkSink = std::function<Status(const PlayData&)>;

// Checks every chunk (stale ones too: they still carry file data) against the local copy.
ChunkSink compare_with(LocalFile& local) {
  return [&local](const PlayData& chunk) -> Status {
    Result<std::optional<std::int64_t>> differ = local.first_difference(chunk.offset, chunk.data);
    if (!differ) return differ.status();
    const std::optional<std::int64_t>& offset = differ.value();
    if (offset.has_value())
      return Status::failure("data differs from the local file at offset " + std::to_string(*offset));
    return {};
  };
}

struct Streamed {
  std::int64_t bytes = 0;
  double seconds = 0;
};

// Reads until `player` has `amount` more bytes of its current stream (or the
// stream ends), handing every chunk to `sink`.
Status read_some(Player& player, std::int64_t amount, std::chrono::milliseconds timeout, const ChunkSink& sink) {
  const std::int64_t stop = player.position() + amount;
  while (!player.at_end() && (player.awaiting_restart() || player.position() < stop)) {
    PlayStep step = player.next(timeout);
    if (const auto* failure = std::get_if<PlayFailure>(&step)) return Status::failure(failure->message);
    if (Status taken = sink(std::get<PlayData>(step)); !taken) return taken;
  }
  return {};
}

// Opens the file and plays it from 0 to its end.
Result<Streamed> play_whole(Session& session, const Options& options, const Node& file, const ChunkSink& sink) {
  Player player(session.client, kPlayHandle, file.id, file.size, options.window_bytes());
  const auto start = Clock::now();
  if (Status opened = player.open(options.large); !opened) return opened;
  if (Status read = read_some(player, file.size, options.timeout, sink); !read) return read;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The stream is complete; a failed close only matters to the server.
  (void)player.close();
  return Streamed{file.size, seconds};
}

// Session and file node for a command that plays one file.
struct Target {
  Session session;
  Node file;
};

Result<Target> open_target(const Options& options) {
  Result<Session> session = start_session(options, options.guid);
  if (!session) return session.status();
  Result<Node> file = find_file(session->list, options.file_id);
  if (!file) return file.status();
  return Target{std::move(session).value(), std::move(file).value()};
}

int fail(std::ostream& err, const std::string& message) {
  err << message << '\n';
  return kExitFailure;
}

std::string rate_text(const Streamed& streamed) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << streamed.seconds << " s, " << std::setprecision(1)
       << megabytes_per_second(streamed.bytes, streamed.seconds) << " MB/s";
  return text.str();
}

}  // namespace

int run_download(const Options& options, std::ostream& out, std::ostream& err) {
  Result<Target> target = open_target(options);
  if (!target) return fail(err, target.error());
  const UdpReport report(target->session.client, err);
  const int fd = ::open(options.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCreateMode);
  if (fd < 0) return fail(err, "cannot create " + options.path + ": " + os_error(errno));
  Result<Streamed> streamed = play_whole(target->session, options, target->file, [fd](const PlayData& chunk) {
    return write_at(fd, chunk.offset, chunk.data);
  });
  const bool closed = ::close(fd) == 0;
  if (!streamed) return fail(err, streamed.error());
  if (!closed) return fail(err, "cannot write the output file: " + os_error(errno));
  out << "downloaded file id " << options.file_id << " (" << streamed->bytes << " bytes) to " << options.path << " in "
      << rate_text(*streamed) << '\n';
  return kExitOk;
}

int run_verify(const Options& options, std::ostream& out, std::ostream& err) {
  Result<LocalFile> local = LocalFile::open(options.path);
  if (!local) return fail(err, local.error());
  Result<Target> target = open_target(options);
  if (!target) return fail(err, target.error());
  const UdpReport report(target->session.client, err);
  Result<Streamed> streamed = play_whole(target->session, options, target->file, compare_with(local.value()));
  if (!streamed) return fail(err, streamed.error());
  if (local->size() != target->file.size) {
    return fail(err, "data differs from the local file at offset " +
                         std::to_string(std::min(local->size(), target->file.size)) + " (local file has " +
                         std::to_string(local->size()) + " bytes, server file " + std::to_string(target->file.size) +
                         ")");
  }
  out << "file id " << options.file_id << " matches " << options.path << " (" << streamed->bytes << " bytes, "
      << rate_text(*streamed) << ")\n";
  return kExitOk;
}

int run_seek_test(const Options& options, std::ostream& out, std::ostream& err) {
  Result<LocalFile> local = LocalFile::open(options.path);
  if (!local) return fail(err, local.error());
  Result<Target> target = open_target(options);
  if (!target) return fail(err, target.error());
  const UdpReport report(target->session.client, err);
  const std::int64_t size = target->file.size;
  if (local->size() != size) {
    return fail(err, "local file has " + std::to_string(local->size()) + " bytes, server file " + std::to_string(size));
  }
  Player player(target->session.client, kPlayHandle, options.file_id, size, options.window_bytes());
  const ChunkSink check = compare_with(local.value());
  const auto read_after = [&](const std::string& what, Status sent) -> Status {
    if (!sent) return sent;
    const std::int64_t from = player.position();
    if (Status read = read_some(player, kSeekTestReadBytes, options.timeout, check); !read) {
      return Status::failure(what + ": " + read.message());
    }
    out << what << ": bytes " << from << " to " << player.position() << " match\n";
    return {};
  };

  Status result = read_after("open", player.open(options.large));
  // An odd offset inside what was read, so the server must seek inside a chunk.
  if (result)
    result = read_after("seek backward", player.seek(std::max<std::int64_t>(0, player.position() / 2 - 1) | 1));
  if (result) result = read_after("seek forward", player.seek(player.position() + (size - player.position()) / 2));
  if (result) {
    // The server must send nothing for a position past the end. Seeking back
    // at once needs no waiting: it answers requests in order, so anything it
    // sent for the first seek arrives before the first chunk at 0.
    result = player.seek(size + kPastEndBytes);
    if (result) result = read_after("seek past the end, then back to 0", player.seek(0));
  }
  if (!result) return fail(err, result.message());
  (void)player.close();
  out << "seek test of file id " << options.file_id << " passed\n";
  return kExitOk;
}

}  // namespace morvane_headset::cli
