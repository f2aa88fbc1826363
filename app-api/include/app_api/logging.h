// RuntimeLogBuffer: the bounded in-memory ring of recent log entries behind
// GET /v1/logs. Copies of the handle share one buffer.
//
// Thread-safety: push and entries_after may be called from any thread. One
// mutex guards the queue; ids come from an atomic counter taken before the
// lock, so entries pushed at nearly the same moment may sit in the queue
// out of id order. Nothing logs while the mutex is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/model.h"

namespace app_api {

struct RuntimeLogEntry {
  std::uint64_t id = 0;            // from 1, in append order; never reused
  std::uint64_t timestamp_ms = 0;  // wall clock at append, ms since the Unix epoch (0 before it)
  std::string level;               // "TRACE" ... "ERROR"
  std::string target;
  std::string message;             // message followed by its fields, "msg k=v k=v"

  bool operator==(const RuntimeLogEntry&) const = default;
};

app_core::Json to_json(const RuntimeLogEntry& entry);

class RuntimeLogBuffer {
 public:
  // A capacity of 0 becomes 1. Storage for `capacity` entries is reserved up
  // front so appending never reallocates.
  explicit RuntimeLogBuffer(std::size_t capacity);

  // Appends one entry, dropping the oldest beyond the capacity. Never fails.
  void push(std::string_view level, std::string_view target, std::string message) const;

  // Copies of the newest entries whose id is greater than `after`, at most
  // `limit` of them (0 counts as 1, larger than the capacity counts as the
  // capacity), oldest first.
  std::vector<RuntimeLogEntry> entries_after(std::uint64_t after, std::size_t limit) const;

  std::size_t capacity() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace app_api
