/*
 * Builds one log buffer on the first call, installs the real logging over it, and returns that
 * same buffer to every caller.
 */
#include "test_logs.h"

#include "tamsel/logging.h"

namespace tamsel_test {

const app_api::RuntimeLogBuffer& test_log_buffer() {
  static const app_api::RuntimeLogBuffer buffer = [] {
    app_api::RuntimeLogBuffer installed(5000);
    tamsel::init_logging(installed);
    return installed;
  }();
  return buffer;
}

}  // namespace tamsel_test
