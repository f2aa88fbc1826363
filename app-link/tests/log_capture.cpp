/*
 * Collects every log event of the process as one text line per event, for tests to compare. A
 * single Capture lives in a global shared_ptr; install_log_capture hands it to the log system, and
 * clear_logs and log_lines reach the same instance under its mutex.
 */
#include "log_capture.h"

#include <memory>
#include <mutex>

#include "app_core/log.h"

namespace app_link::test_support {
namespace {

class Capture final : public app_core::log::Subscriber {
 public:
  bool enabled(app_core::log::Level, std::string_view) const override { return true; }

  // The line is built before taking the lock, so the lock covers only the push; fields follow in
  // event order.
  void on_event(const app_core::log::Event& event) override {
    std::string line = std::string(app_core::log::level_name(event.level)) + " " + std::string(event.target) + " " +
                       std::string(event.message);
    for (const auto& field : event.fields) line += " " + std::string(field.name) + "=" + field.value;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  // Returns a copy, so callers can read it while other threads keep logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;  // guards lines_; events arrive from any thread
  std::vector<std::string> lines_;
};

// Lives until the process ends, like the installed subscriber it points to.
const std::shared_ptr<Capture> g_capture = std::make_shared<Capture>();

}  // namespace

// Must run before any event that should be recorded; events logged earlier are not seen.
void install_log_capture() { app_core::log::set_subscriber(g_capture); }

void clear_logs() { g_capture->clear(); }

std::vector<std::string> log_lines() { return g_capture->lines(); }

}  // namespace app_link::test_support
