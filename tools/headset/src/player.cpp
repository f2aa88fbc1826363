// StreamTracker bookkeeping and the Player loop over Client events.
#include "morvane_headset/player.h"

#include <algorithm>

namespace morvane_headset {

// ---- StreamTracker ----------------------------------------------------------

void StreamTracker::restart(std::int64_t position) {
  // Only streams that can still deliver something are worth remembering: the
  // current one, and a previous restart target whose first chunk never came.
  if (started_ && position_ < file_size_) stale_positions_.push_back(position_);
  // The list keeps at most kMaxStaleStreams positions and drops the oldest first. Example: file
  // size 1000, stream at 300, restart(500) leaves stale [300] and position 500. A stream already
  // at 1000 would not be remembered.
  if (stale_positions_.size() > kMaxStaleStreams) stale_positions_.erase(stale_positions_.begin());
  started_ = true;
  position_ = position;
  awaiting_restart_ = true;
}

// Stores the text for problem() and returns kBad, so callers can write `return bad(...)`.
StreamTracker::Verdict StreamTracker::bad(std::string problem) {
  problem_ = std::move(problem);
  return Verdict::kBad;
}

// Sorts one chunk as the next piece of the current stream, a leftover of an abandoned stream, or
// bad. The range test subtracts instead of adding, so offset + length cannot overflow. Example:
// file 1000, offset 900, length 200 gives 200 > 100, so the chunk is bad.
StreamTracker::Verdict StreamTracker::take(std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length <= 0 || offset > file_size_ || length > file_size_ - offset) {
    return bad("chunk of " + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
               " is outside the file (" + std::to_string(file_size_) + " bytes)");
  }
  // A chunk that continues the current stream moves the position by its length.
  if (offset == position_) {
    position_ += length;
    awaiting_restart_ = false;
    // Every abandoned stream's chunks came before this one.
    stale_positions_.clear();
    return Verdict::kNext;
  }
  // Stale chunks are accepted only until the current stream's first chunk arrives. Each one moves
  // its own stale position on, so that old stream's next chunk matches too. Example: stale [300]
  // and a chunk at 300 of length 100 give [400] and kStale.
  if (awaiting_restart_) {
    const auto stale = std::find(stale_positions_.begin(), stale_positions_.end(), offset);
    if (stale != stale_positions_.end()) {
      *stale += length;
      return Verdict::kStale;
    }
  }
  return bad("chunk at offset " + std::to_string(offset) + ", expected offset " + std::to_string(position_));
}

// ---- Player -----------------------------------------------------------------

Player::Player(Client& client, std::int64_t handle, std::int32_t file_id, std::int64_t file_size, std::int64_t window)
    : client_(client), handle_(handle), file_id_(file_id), window_(window), tracker_(file_size) {}

// The tracker restarts at 0 before the request, so the first chunk (offset 0) is taken as kNext.
Status Player::open(bool large_buffer) {
  tracker_.restart(0);
  // The window the server itself opens with; the player widens it from there.
  window_end_ = large_buffer ? kLargeWindowBytes : kDefaultWindowBytes;
  return client_.open_video(handle_, file_id_, large_buffer);
}

// The new window ends `window_` bytes past the seek position, and that end goes with the seek.
Status Player::seek(std::int64_t position) {
  tracker_.restart(position);
  window_end_ = position + window_;
  return client_.seek_video(handle_, SeekMode::kSeek, position, window_end_);
}

Status Player::close() { return client_.close_video(handle_); }

// Sends a kMoveEnd only when position + window_ passes the last end sent. Example: window_ 4096,
// window_end_ 8192, position 5000 gives an end of 9096 > 8192, so 9096 is sent. Nothing is sent
// once the file is fully received.
Status Player::move_window() {
  if (tracker_.at_end()) return {};
  const std::int64_t end = tracker_.position() + window_;
  if (end <= window_end_) return {};
  window_end_ = end;
  return client_.seek_video(handle_, SeekMode::kMoveEnd, 0, end);
}

// A stale chunk comes back flagged true and leaves the window alone. A next chunk may first move
// the window, and a failure there becomes a PlayFailure instead of the data.
PlayStep Player::take_chunk(const VideoChunk& chunk) {
  const auto length = static_cast<std::int64_t>(chunk.data.size());
  switch (tracker_.take(chunk.offset, length)) {
    case StreamTracker::Verdict::kBad:
      return PlayFailure{"file id " + std::to_string(file_id_) + ": " + tracker_.problem()};
    case StreamTracker::Verdict::kStale:
      return PlayData{chunk.offset, chunk.data, true};
    case StreamTracker::Verdict::kNext:
      break;
  }
  if (Status moved = move_window(); !moved) return PlayFailure{moved.message()};
  return PlayData{chunk.offset, chunk.data, false};
}

// The remaining time is worked out again on each pass and clamped at zero, so next_event never
// gets a negative wait. Chunks and open failures for other handles, and resource lists, are
// skipped. A Timeout reports the current position, and any other event ends playback with its
// description.
PlayStep Player::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    Event event = client_.next_event(left);
    if (const auto* chunk = std::get_if<VideoChunk>(&event)) {
      if (chunk->handle == handle_) return take_chunk(*chunk);
      continue;
    }
    if (const auto* failed = std::get_if<OpenFailed>(&event)) {
      if (failed->handle == handle_) return PlayFailure{"open failed for file id " + std::to_string(file_id_)};
      continue;
    }
    if (std::holds_alternative<ResourceList>(event)) continue;
    if (std::holds_alternative<Timeout>(event)) {
      return PlayFailure{"timed out waiting for data of file id " + std::to_string(file_id_) + " at offset " +
                         std::to_string(tracker_.position())};
    }
    return PlayFailure{describe(event)};
  }
}

}  // namespace morvane_headset
