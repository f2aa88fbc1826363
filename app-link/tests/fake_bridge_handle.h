// Opens one of the fake bridge libraries for a test and points
// MORVANE_BRIDGE_PATH at it. While the handle is open the library (and its
// state) stays mapped across the backends that load and unload it; the
// dynamic loader gives every dlopen of the same path the same instance.
//
// On destruction it closes its own handle and fails the test if the library
// is still mapped: every backend must have unloaded what it loaded. Declare
// it before any backend so it is destroyed after them.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fake_bridge.h"

namespace app_link::test_support {

class FakeBridge {
 public:
  explicit FakeBridge(std::string path) : path_(std::move(path)) {
    handle_ = dlopen(path_.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << "cannot open " << path_ << ": " << dlerror();
      return;
    }
    auto* state_of = reinterpret_cast<FakeBridgeStateFn*>(dlsym(handle_, "fake_bridge_state"));
    if (state_of == nullptr) {
      ADD_FAILURE() << "no fake_bridge_state in " << path_;
      return;
    }
    state_ = state_of();
    *state_ = fake_bridge::State{};
    setenv("MORVANE_BRIDGE_PATH", path_.c_str(), 1);
  }

  ~FakeBridge() {
    if (handle_ == nullptr) return;
    dlclose(handle_);
    if (void* still_mapped = dlopen(path_.c_str(), RTLD_LAZY | RTLD_NOLOAD); still_mapped != nullptr) {
      dlclose(still_mapped);
      ADD_FAILURE() << path_ << " is still loaded: a backend did not unload it";
    }
  }

  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  bool ready() const { return state_ != nullptr; }
  const std::string& path() const { return path_; }
  fake_bridge::State* operator->() const { return state_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  fake_bridge::State* state_ = nullptr;  // inside the library; valid while handle_ is open
};

}  // namespace app_link::test_support
