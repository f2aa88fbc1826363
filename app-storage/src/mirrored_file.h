// Ordered writes of one data file. Private to app-storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "app_core/model.h"
#include "app_core/thread_annotations.h"
#include "app_storage/storage.h"

namespace app_storage::detail {

// Writes one data file so that writes never overtake each other.
//
// A mutation numbers its snapshot (1, 2, ...) under the data lock, so the
// numbers follow the order in which snapshots were taken. It then calls
// write() after releasing the data lock (write_mutex_ is never taken under a
// data lock). write_mutex_ serialises the writes of this file. Every snapshot
// is the whole state, so a write whose number is older than the last one
// written successfully is skipped and reported as success: the newer file
// already holds its change. Whatever order the writers reach the mutex in,
// the file ends up holding the last snapshot taken, unless that write failed,
// in which case the file lags until the next successful one.
class MirroredFile {
 public:
  MirroredFile(std::filesystem::path path, unsigned mode) : path_(std::move(path)), mode_(mode) {}

  template <class T>
  app_core::Status write(std::uint64_t sequence, const T& snapshot) {
    app_core::MutexLock lock(write_mutex_);
    if (sequence < written_sequence_) return {};
    auto saved = save_json(path_, app_core::to_json(snapshot), mode_);
    if (saved) written_sequence_ = sequence;
    return saved;
  }

 private:
  const std::filesystem::path path_;
  const unsigned mode_;
  app_core::Mutex write_mutex_;  // guards written_sequence_ and the file on disk, including its .tmp
  std::uint64_t written_sequence_ APP_GUARDED_BY(write_mutex_) = 0;
};

}  // namespace app_storage::detail
