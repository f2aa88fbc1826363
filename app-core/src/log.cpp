#include "app_core/log.h"

#include <atomic>

namespace app_core::log {
namespace {

// Written once by set_subscriber and never cleared, so readers may use the
// raw pointer without holding a reference: the owner below keeps it alive
// until the process ends. Acquire/release pairs the pointer with the
// subscriber's construction.
std::atomic<Subscriber*> g_subscriber{nullptr};
std::shared_ptr<Subscriber> g_subscriber_owner;  // written once, by the first set_subscriber

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  static std::atomic_flag claimed;  // the first caller wins; later calls change nothing
  if (!subscriber || claimed.test_and_set(std::memory_order_acq_rel)) return false;
  g_subscriber_owner = std::move(subscriber);
  g_subscriber.store(g_subscriber_owner.get(), std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  return subscriber != nullptr && subscriber->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr) return;
  subscriber->on_event(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace app_core::log
