#include <cstdlib>

#include <gtest/gtest.h>

#include "log_capture.h"

int main(int argc, char** argv) {
  app_link::test_support::install_log_capture();
  // A bridge installed on this machine must never be loaded by accident:
  // tests that load one point this at a fake first.
  setenv("MORVANE_BRIDGE_PATH", "/nonexistent/app_link_tests/libmorvane_bridge.so", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
