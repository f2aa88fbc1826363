// Records every log event of the test process, so tests can assert on the
// exact lines a component emits and their order. Installed once by the test
// main (the first subscriber of a process is the only one); tests start from a
// clean record with clear_logs().
#pragma once

#include <string>
#include <vector>

namespace app_link::test_support {

void install_log_capture();
void clear_logs();

// The events recorded since the last clear_logs(), oldest first, each as
// "LEVEL target message" followed by " name=value" per field.
std::vector<std::string> log_lines();

}  // namespace app_link::test_support
