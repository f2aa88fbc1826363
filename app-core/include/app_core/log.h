// Structured log events: a level, a target naming the component
// ("tamsel", "app_api::handlers::fs", "app_link::bridge"), a message and
// named fields.
//
// Components emit events through the LOG_* macros; the process installs one
// Subscriber (the server's console writer plus log buffer) that decides which
// events pass and where they go. Until a subscriber is installed every event
// is dropped. The macros ask the subscriber first, so a disabled event costs
// one virtual call and formats nothing.
//
// Thread-safety: events may be emitted from any thread; the subscriber must
// be safe for concurrent use.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app_core/text.h"

namespace app_core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

// One named value of an event. Text is taken verbatim; numbers in decimal,
// booleans as true or false, paths in their display form.
struct Field {
  Field(std::string_view name, std::string_view text) : name(name), value(text) {}
  Field(std::string_view name, const char* text) : name(name), value(text) {}
  Field(std::string_view name, const std::string& text) : name(name), value(text) {}
  Field(std::string_view name, const std::filesystem::path& path) : name(name), value(path_text(path)) {}
  Field(std::string_view name, bool flag) : name(name), value(flag ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view name, T number) : name(name), value(std::to_string(number)) {}

  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Called on the emitting thread for every enabled event.
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber. Returns false and changes nothing
// when one is already installed. The subscriber lives until the process ends.
bool set_subscriber(std::shared_ptr<Subscriber> subscriber);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace app_core::log

// LOG_INFO("tamsel", "data dir: " + dir) or
// LOG_INFO("tamsel", "persisted resource restored", {{"resource_id", id}, {"target", t}}).
// Arguments are evaluated only when the event passes the filter.
#define APP_LOG(level, target, ...)                                  \
  do {                                                               \
    if (::app_core::log::enabled(level, target))                     \
      ::app_core::log::emit(level, target, __VA_ARGS__);             \
  } while (false)
#define LOG_TRACE(target, ...) APP_LOG(::app_core::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) APP_LOG(::app_core::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) APP_LOG(::app_core::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) APP_LOG(::app_core::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) APP_LOG(::app_core::log::Level::Error, target, __VA_ARGS__)
