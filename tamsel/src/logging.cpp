/*
 * Logging setup: a filter parsed from spdlog-style directives decides which events pass, and each
 * passing event is flattened into one line of text, printed to stdout through a coloured spdlog
 * sink and pushed into the runtime log buffer. init_logging installs ServerSubscriber as the
 * process-wide subscriber, then makes spdlog's default logger feed its records back into that same
 * pipeline, so library output meets the same filter, console and buffer.
 */
#include "tamsel/logging.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tamsel {
namespace {

using app_core::log::Level;

std::string_view trim(std::string_view text) {
  // The cast to unsigned char keeps std::isspace defined for bytes above 127.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Parses a level name; the outer optional is empty for an unknown name, the
// inner one for "off".
std::optional<std::optional<Level>> parse_level(std::string_view name) {
  // Matching ignores ASCII case, so "WARNING" and "Warn" both give Warn; "off" maps to an empty
  // level, which LogFilter::enabled treats as disabling its target.
  static constexpr std::pair<std::string_view, std::optional<Level>> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},   {"warn", Level::Warn},
      {"warning", Level::Warn}, {"error", Level::Error}, {"off", std::nullopt},
  };
  for (const auto& [text, level] : kNames) {
    if (app_core::equals_ignoring_ascii_case(name, text)) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  // A target may hold only letters, digits, '_' and ':', and may not start or end with ':'; an
  // empty target is refused, since only a bare level without '=' has one.
  if (target.empty() || target.front() == ':' || target.back() == ':') return false;
  return std::all_of(target.begin(), target.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; });
}

// Whether `directive_target` is `target` itself or one of its ancestors by
// "::"; the empty target of a bare level covers everything.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  // The match must end at a "::" boundary: directive "tamsel" covers "tamsel" and "tamsel::http"
  // but not "tamselx".
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // spdlog's critical level, and any other value, folds into Error.
    default: return Level::Error;
  }
}

// "%*": the level right-aligned in five columns (" INFO", "ERROR").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Pads on the left to five characters; a longer name is written unpadded.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = app_core::log::level_name(from_spdlog(msg.level));
    for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

class ServerSubscriber final : public app_core::log::Subscriber {
 public:
  ServerSubscriber(LogFilter filter, app_api::RuntimeLogBuffer buffer, bool colour)
      : filter_(std::move(filter)), buffer_(std::move(buffer)) {
    spdlog::pattern_formatter::custom_flags flags;
    flags['*'] = std::make_unique<LevelFlag>();
    // The timestamp is UTC, %^ and %$ bracket the coloured level, and %n prints the logger name,
    // which on_event sets to the event's target.
    console_.set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v", spdlog::pattern_time_type::utc, "\n", std::move(flags)));
    console_.set_color_mode(colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  }

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  void on_event(const app_core::log::Event& event) override {
    std::string text = flatten_event(event);
    // The console line borrows `text` as a view, so it must be logged before `text` is moved into
    // the buffer.
    spdlog::details::log_msg line(spdlog::string_view_t(event.target.data(), event.target.size()),
                                  spdlog_level(event.level), text);
    console_.log(line);
    buffer_.push(app_core::log::level_name(event.level), event.target, std::move(text));
  }

 private:
  const LogFilter filter_;
  const app_api::RuntimeLogBuffer buffer_;
  spdlog::sinks::ansicolor_stdout_sink_mt console_;  // has its own mutex
};

// Carries records of spdlog's default logger (used by libraries) into the
// structured pipeline, with the logger's name as the target.
class ForwardingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const Level level = from_spdlog(msg.level);
    // Records of the default logger, whose name is empty, get the target "spdlog".
    APP_LOG(level, target.empty() ? "spdlog" : target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  // Items are comma-separated, each a bare level (empty target, covering everything) or
  // target=level with whitespace trimmed on both sides; empty items such as the middle one in
  // "info,,x=warn" are skipped.
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (item.empty()) continue;

    const auto equals = item.find('=');
    std::string_view target;
    std::string_view level_text = item;
    if (equals != std::string_view::npos) {
      target = trim(item.substr(0, equals));
      level_text = trim(item.substr(equals + 1));
      // One bad target or unknown level rejects the whole string rather than keeping the items
      // that parsed.
      if (!valid_target(target)) return std::nullopt;
    }
    auto level = parse_level(level_text);
    if (!level) return std::nullopt;
    filter.directives_.push_back(Directive{std::string(target), *level});
  }
  // A string with no items at all, such as "" or " , ", is rejected too.
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_environment() {
  if (const char* value = std::getenv("SPDLOG_LEVEL")) {
    // An unset or unparsable SPDLOG_LEVEL falls back to the default directives, which are
    // dereferenced unchecked and so must themselves parse.
    if (auto filter = parse(value)) return std::move(*filter);
  }
  return *parse(kDefaultLogDirectives);
}

// The longest covering target decides: with "info,tamsel::http=debug" a Debug event from
// "tamsel::http::conn" is enabled and one from "tamsel" is not. No covering directive, or an "off"
// one, disables the event.
bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // Later directives for the same target replace earlier ones.
    if (covers(directive.target, target) && (!best || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  return best && best->least && level >= *best->least;
}

std::string flatten_event(const app_core::log::Event& event) {
  // A field named "message" stands in for the message (the last one wins).
  std::string_view message = event.message;
  std::size_t size = 0;
  for (const auto& field : event.fields) {
    if (field.name == "message") message = field.value;
    size += field.name.size() + field.value.size() + 2;
  }
  std::string text;
  text.reserve(message.size() + size);
  // The other fields follow as space-separated name=value pairs, so message "listening" with field
  // port=8080 gives "listening port=8080"; the reserve counts two bytes per field for the space
  // and '='.
  text.append(message);
  for (const auto& field : event.fields) {
    if (field.name == "message") continue;
    if (!text.empty()) text.push_back(' ');
    text.append(field.name).append("=").append(field.value);
  }
  return text;
}

void init_logging(app_api::RuntimeLogBuffer buffer) {
  const char* no_color = std::getenv("NO_COLOR");
  // Colour is off only when NO_COLOR is set to a non-empty value.
  const bool colour = no_color == nullptr || *no_color == '\0';
  auto subscriber = std::make_shared<ServerSubscriber>(LogFilter::from_environment(), std::move(buffer), colour);
  // When the subscriber is not installed, spdlog's default logger is left untouched.
  if (!app_core::log::set_subscriber(std::move(subscriber))) return;

  auto forwarding = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
  // Trace means spdlog itself drops nothing before the sink.
  forwarding->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(forwarding));
}

}  // namespace tamsel
