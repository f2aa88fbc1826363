// Playing one file the way a headset does: open it, take the chunks as they
// arrive, keep the server's read-ahead window moving, seek.
//
// StreamTracker is the bookkeeping alone (no I/O): which offset comes next,
// and which chunks are still in flight from before a seek. A server sends
// chunks strictly in order, so after a seek every chunk of the old stream
// arrives before the first chunk at the new position; once that one has come,
// anything not at the expected offset is a fault.
//
// Player drives a Client for one handle. It borrows the client (which must
// outlive it) and, like the client, is used from one thread. Events that do
// not concern its handle (other handles' chunks, pushed resource lists) are
// skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "morvane_headset/client.h"
#include "morvane_headset/result.h"
#include "morvane_headset/wire.h"

namespace morvane_headset {

class StreamTracker {
 public:
  enum class Verdict {
    kNext,   // the chunk continues the current stream
    kStale,  // the chunk continues a stream abandoned by a seek, still in flight
    kBad,    // anything else; problem() says what
  };

  explicit StreamTracker(std::int64_t file_size) : file_size_(file_size) {}

  // Starts a stream at `position` (0 for an open). Until its first chunk
  // arrives, the streams before it may still deliver their in-flight chunks.
  void restart(std::int64_t position);
  // Classifies a chunk of `length` (> 0) bytes at `offset` and advances the
  // stream it belongs to.
  Verdict take(std::int64_t offset, std::int64_t length);

  // Next offset expected on the current stream.
  std::int64_t position() const { return position_; }
  std::int64_t file_size() const { return file_size_; }
  // The current stream has nothing more to deliver (a seek at or past the
  // end is at its end at once).
  bool at_end() const { return position_ >= file_size_; }
  // A restart whose first chunk has not arrived yet.
  bool awaiting_restart() const { return awaiting_restart_; }
  // Text of the last kBad verdict.
  const std::string& problem() const { return problem_; }

 private:
  Verdict bad(std::string problem);

  // Streams abandoned by seeks are remembered this many at a time.
  static constexpr std::size_t kMaxStaleStreams = 8;

  std::int64_t file_size_;
  std::int64_t position_ = 0;
  bool started_ = false;
  bool awaiting_restart_ = false;
  // Next offsets of the abandoned streams that may still deliver.
  std::vector<std::int64_t> stale_positions_;
  std::string problem_;
};

// One chunk of the player's handle. `data` views the client's receive buffer
// and is valid until the next call on the player or its client.
struct PlayData {
  std::int64_t offset = 0;
  ByteView data;
  bool stale = false;  // in flight from before the last seek
};
// The stream cannot go on: open failure, ban, closed connection, timeout,
// protocol error, or a chunk at the wrong offset. The text is meant for a person.
struct PlayFailure {
  std::string message;
};
using PlayStep = std::variant<PlayData, PlayFailure>;

class Player {
 public:
  // `window` is the read-ahead the player keeps asking for, in bytes.
  Player(Client& client, std::int64_t handle, std::int32_t file_id, std::int64_t file_size, std::int64_t window);

  // Sends OpenVideo; the stream starts at offset 0.
  Status open(bool large_buffer);
  // Sends SeekVideo (a seek) to `position` with the window [position, position + window).
  Status seek(std::int64_t position);
  // Sends CloseVideo.
  Status close();

  // Waits at most `timeout` for the next chunk of this handle. After a chunk
  // of the current stream, asks the server to move the window end to
  // position() + window (only ever forward).
  PlayStep next(std::chrono::milliseconds timeout);

  std::int64_t position() const { return tracker_.position(); }
  bool at_end() const { return tracker_.at_end(); }
  bool awaiting_restart() const { return tracker_.awaiting_restart(); }
  std::int64_t file_size() const { return tracker_.file_size(); }
  std::int64_t handle() const { return handle_; }

 private:
  PlayStep take_chunk(const VideoChunk& chunk);
  Status move_window();

  Client& client_;
  std::int64_t handle_;
  std::int32_t file_id_;
  std::int64_t window_;
  StreamTracker tracker_;
  // Window end the server was last given (absolute offset).
  std::int64_t window_end_ = 0;
};

}  // namespace morvane_headset
