// The SDK's data folder: the process's working directory as read by
// InitMorvane, and the paths of the files kept there.
#pragma once

#include <string>

#include "thread_annotations.h"

namespace morvane {

struct DataPaths {
  std::string folder;  // '\' replaced by '/'; empty when unreadable
  std::string domain4;
  std::string domain6;
  std::string netTable4;
  std::string netTable6;
  std::string uuid;
  std::string serverId;
  std::string fileFolderPrefix;  // "<folder>/filefolder_", cache names follow
};

// Reads the working directory (4096-byte buffer) and forms the paths.
DataPaths ReadDataPaths();

// The paths in use. Written by InitMorvane before any thread that reads them
// starts (workers, resolver); reads are unlocked by that ordering.
extern DataPaths g_dataPaths;

}  // namespace morvane
