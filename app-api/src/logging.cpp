#include "app_api/logging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include "app_core/thread_annotations.h"

namespace app_api {

struct RuntimeLogBuffer::Inner {
  explicit Inner(std::size_t requested) : capacity(std::max<std::size_t>(requested, 1)), slots(capacity) {}

  const std::size_t capacity;  // constant after construction
  std::atomic<std::uint64_t> next_id{1};

  // A fixed ring: the queue's storage is allocated once, so push only moves
  // strings into an existing slot.
  mutable app_core::Mutex mutex;  // guards slots, head, size
  std::vector<RuntimeLogEntry> slots APP_GUARDED_BY(mutex);
  std::size_t head APP_GUARDED_BY(mutex) = 0;  // index of the oldest entry
  std::size_t size APP_GUARDED_BY(mutex) = 0;
};

RuntimeLogBuffer::RuntimeLogBuffer(std::size_t capacity) : inner_(std::make_shared<Inner>(capacity)) {}

std::size_t RuntimeLogBuffer::capacity() const { return inner_->capacity; }

void RuntimeLogBuffer::push(std::string_view level, std::string_view target, std::string message) const {
  // Relaxed is enough: the id only has to be unique; ordering against other
  // memory comes from the mutex below.
  const std::uint64_t id = inner_->next_id.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  RuntimeLogEntry entry{id, millis < 0 ? 0 : static_cast<std::uint64_t>(millis), std::string(level),
                        std::string(target), std::move(message)};

  Inner& ring = *inner_;
  app_core::MutexLock lock(ring.mutex);
  if (ring.size == ring.capacity) {
    ring.slots[ring.head] = std::move(entry);
    ring.head = (ring.head + 1) % ring.capacity;
  } else {
    ring.slots[(ring.head + ring.size) % ring.capacity] = std::move(entry);
    ++ring.size;
  }
}

std::vector<RuntimeLogEntry> RuntimeLogBuffer::entries_after(std::uint64_t after, std::size_t limit) const {
  const Inner& ring = *inner_;
  const std::size_t effective = limit == 0 ? 1 : std::min(limit, ring.capacity);
  app_core::MutexLock lock(ring.mutex);
  // Walk from the newest back so only the kept entries are copied; entries
  // are nearly in id order, so every slot is still checked against `after`.
  std::vector<const RuntimeLogEntry*> newest;
  newest.reserve(std::min(effective, ring.size));
  for (std::size_t i = ring.size; i-- > 0 && newest.size() < effective;) {
    const RuntimeLogEntry& entry = ring.slots[(ring.head + i) % ring.capacity];
    if (entry.id > after) newest.push_back(&entry);
  }
  std::vector<RuntimeLogEntry> out;
  out.reserve(newest.size());
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) out.push_back(**it);
  return out;
}

app_core::Json to_json(const RuntimeLogEntry& entry) {
  app_core::Json out = app_core::Json::object();
  out["id"] = entry.id;
  out["timestamp_ms"] = entry.timestamp_ms;
  out["level"] = entry.level;
  out["target"] = entry.target;
  out["message"] = entry.message;
  return out;
}

}  // namespace app_api
