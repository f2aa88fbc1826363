// Where the server's log events go: one line each on standard output and,
// flattened to "message k=v k=v", into the runtime log buffer behind
// GET /v1/logs. One filter, read from SPDLOG_LEVEL, decides for both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_api/logging.h"
#include "app_core/log.h"

namespace tamsel {

inline constexpr std::string_view kDefaultLogDirectives = "tamsel=info,app_api=info,app_link=info";

// A directive list "target=level,target=level" (a bare "level" applies to
// every target). A directive covers its target and every target below it by
// "::" (app_link covers app_link::bridge); the most specific one wins;
// targets that no directive covers are off. Levels: trace, debug, info,
// warn (or warning), error, off, in any letter case.
class LogFilter {
 public:
  // Absent when any directive is malformed.
  static std::optional<LogFilter> parse(std::string_view directives);
  // SPDLOG_LEVEL when it holds a valid list, else kDefaultLogDirectives.
  static LogFilter from_environment();

  bool enabled(app_core::log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    std::optional<app_core::log::Level> least;  // absent: off
  };
  std::vector<Directive> directives_;
};

// "message k=v k=v": the message (if any) and then each field as
// name=value, joined by single spaces.
std::string flatten_event(const app_core::log::Event& event);

// Installs the process-wide log pipeline over `buffer`: the filter from the
// environment, console lines in UTC (coloured unless NO_COLOR is set to a
// non-empty value) and capture into the buffer. Records from spdlog's
// default logger are forwarded into the same pipeline. A second call
// changes nothing.
void init_logging(app_api::RuntimeLogBuffer buffer);

}  // namespace tamsel
