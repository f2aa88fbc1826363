// The server's real log pipeline, installed once per test program over one
// buffer that every test file reads events back from. The pipeline is
// process-wide and can be installed only once, so no test file may call
// init_logging on its own.
#pragma once

#include "app_api/logging.h"

namespace tamsel_test {

const app_api::RuntimeLogBuffer& test_log_buffer();

}  // namespace tamsel_test
