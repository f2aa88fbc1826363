// The client stream of a connected headset: whatever bytes follow the hello,
// delivered in pieces of varying size to the session's stream parser and
// its request handlers (open, seek, close video; remote access; deleting
// resources and files), with a real shared folder behind the file ids.
// Input: one byte choosing the piece size, then the stream.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "data_folder.h"
#include "file_ids.h"
#include "net/limits.h"
#include "net/session.h"
#include "net/session_io.h"
#include "resources.h"
#include "settings.h"

using namespace morvane;

namespace {

std::string g_shared;
const char* const kFiles[] = {"a.mkv", "sub/b.mp4"};

void Check(bool condition) {
  if (!condition) std::abort();
}

// The shared tree, made again when a delete request removed part of it, so
// every input starts from the same files and ids.
void EnsureSharedTree() {
  ::mkdir(g_shared.c_str(), 0755);
  ::mkdir((g_shared + "/sub").c_str(), 0755);
  for (const char* name : kFiles) {
    const std::string path = g_shared + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) continue;
    std::ofstream(path, std::ios::binary) << std::string(4096, 'v');
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dataPaths = ReadDataPaths();
  g_shared = g_dataPaths.folder + "/shared";
  EnsureSharedTree();
  // Ids 1.. for the root, the files and the subfolder, as a scan gives them.
  FileIdOf(g_shared);
  for (const char* name : kFiles) FileIdOf(g_shared + "/" + name);
  FileIdOf(g_shared + "/sub");
  {
    MutexLock lock(g_resourceMutex);
    FileFolderResource r;
    r.id = 1;
    r.path = g_shared;
    g_resources.fileFolders.push_back(r);
  }
  // Headsets may delete and change settings: every handler runs all the way.
  MutexLock lock(g_settingsMutex);
  g_settings.deletable = 1;
  g_settings.modifiableFromVR = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  EnsureSharedTree();
  {
    MutexLock lock(g_settingsMutex);
    g_settings.password = "old-pass1";
  }
  {
    // What the delete requests hand to the scan thread, which does not run here.
    MutexLock lock(g_resourceMutex);
    g_resources.deletedPaths.clear();
  }
  const size_t piece = 1 + static_cast<size_t>(data[0]) * 37;
  ClientSession session;
  size_t at = 1;
  while (at < size) {
    const size_t n = std::min(piece, size - at);
    session.received.insert(session.received.end(), data + at, data + at + n);
    at += n;
    if (!ParseClientStream(session)) return 0;
    // What stays is less than one whole frame.
    Check(session.received.size() < kStreamFrameHeaderBytes + kMaxStreamFrameLength);
  }
  MutexLock lock(session.requestMutex);
  Check(session.requests.size() <= kMaxVideoRequestsPerSession);
  return 0;
}
