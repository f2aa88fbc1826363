// ApiState: what every HTTP handler receives. All members are shared,
// thread-safe handles or small paths; copies are cheap.
#pragma once

#include <filesystem>

#include "app_api/logging.h"
#include "app_link/engine.h"
#include "app_storage/storage.h"

namespace app_api {

inline constexpr std::string_view kServiceName = "morvane-nas-web";
inline constexpr std::string_view kServiceVersion = "2.0.1";

struct ApiState {
  std::filesystem::path browse_root;
  std::filesystem::path thumb_dir;
  app_storage::AppStorage storage;
  app_link::LinkEngine engine;
  RuntimeLogBuffer logs;
};

}  // namespace app_api
