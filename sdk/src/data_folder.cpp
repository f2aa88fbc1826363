/*
 * Builds every data file path from the working directory; InitMorvane stores the result in
 * g_dataPaths.
 */
#include "data_folder.h"

#include <unistd.h>

#include "atomic_file.h"

namespace morvane {

DataPaths g_dataPaths;

DataPaths ReadDataPaths() {
  char buffer[4096] = {};
  DataPaths paths;
  // If getcwd fails, folder stays empty and each path begins with '/', e.g. "/uuid.ipdata".
  if (::getcwd(buffer, sizeof buffer) != nullptr) paths.folder = NormalizeSlashes(buffer);
  paths.domain4 = paths.folder + "/domain4.ipdata";
  paths.domain6 = paths.folder + "/domain6.ipdata";
  paths.netTable4 = paths.folder + "/netiptable4.ipdata";
  paths.netTable6 = paths.folder + "/netiptable6.ipdata";
  paths.uuid = paths.folder + "/uuid.ipdata";
  paths.serverId = paths.folder + "/svrid.ipdata";
  paths.fileFolderPrefix = paths.folder + "/filefolder_";
  return paths;
}

}  // namespace morvane
