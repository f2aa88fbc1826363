// Resource registry exports.
#include "resources.h"

#include <algorithm>

#include "atomic_file.h"
#include "morvane/morvane.h"
#include "scan_status.h"
#include "settings.h"

namespace morvane {

Mutex g_resourceMutex;
ResourceRegistry g_resources;

// The scan status table is emptied while the resource mutex is held, which is allowed because the
// status mutex is a leaf; deletedPaths is left as it is.
void ClearResourceLists() {
  MutexLock lock(g_resourceMutex);
  g_resources.http.clear();
  g_resources.mediaServers.clear();
  g_resources.fileFolders.clear();
  ClearScanStatus();
}

// Only the HTTP and folder lists get capacity; the media server list grows on demand.
void ReserveResourceLists(size_t reserve) {
  MutexLock lock(g_resourceMutex);
  g_resources.http.reserve(reserve);
  g_resources.fileFolders.reserve(reserve);
}

namespace {

// Turns an omitted optional text into an empty string, since building a std::string from a null
// pointer is undefined.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Linear search returning the first record with that id, or end(); it works on all three lists
// because each record has an id field.
template <typename List>
auto FindById(List& list, int id) {
  return std::find_if(list.begin(), list.end(), [id](const auto& r) { return r.id == id; });
}

}  // namespace
}  // namespace morvane

using namespace morvane;

// Re-adding a URL already present returns its existing id and does not move the version; the
// comparison is byte for byte. Allocation failures come back as -1.
int AddHttpResource(const char* url) {
  if (url == nullptr || *url == '\0') return -1;
  try {
    MutexLock lock(g_resourceMutex);
    for (const HttpResource& r : g_resources.http) {
      if (r.url == url) return r.id;
    }
    // Example: with nextId at 5 this resource gets id 5 and the counter becomes 6, whichever kind
    // takes the next id.
    const int id = g_resources.nextId++;
    g_resources.http.push_back({id, url});
    BumpResourceVersion();
    return id;
  } catch (...) {
    return -1;
  }
}

// An unknown id is ignored; a known id moves the version even when the URL is unchanged.
void ModHttpResource(int id, const char* url) {
  if (url == nullptr || *url == '\0') return;
  try {
    MutexLock lock(g_resourceMutex);
    auto it = FindById(g_resources.http, id);
    if (it == g_resources.http.end()) return;
    it->url = url;
    BumpResourceVersion();
  } catch (...) {
  }
}

// text1 may be empty but not null, text2 must be non-empty, and texts 3 to 5 are optional. There
// is no duplicate check, so the same server added twice gets two ids.
int AddMediaServer(int protocol, const char* text1, const char* text2, int port, const char* text3, const char* text4,
                   const char* text5) {
  if (text1 == nullptr || text2 == nullptr || *text2 == '\0') return -1;
  try {
    MutexLock lock(g_resourceMutex);
    const int id = g_resources.nextId++;
    g_resources.mediaServers.push_back(
        {id, protocol, text1, text2, port, OrEmpty(text3), OrEmpty(text4), OrEmpty(text5)});
    BumpResourceVersion();
    return id;
  } catch (...) {
    return -1;
  }
}

// The record is replaced whole under the same id; an empty text2 is accepted here.
void ModMediaServer(int id, int protocol, const char* text1, const char* text2, int port, const char* text3,
                    const char* text4, const char* text5) {
  if (text1 == nullptr || text2 == nullptr) return;
  try {
    MutexLock lock(g_resourceMutex);
    auto it = FindById(g_resources.mediaServers, id);
    if (it == g_resources.mediaServers.end()) return;
    *it = {id, protocol, text1, text2, port, OrEmpty(text3), OrEmpty(text4), OrEmpty(text5)};
    BumpResourceVersion();
  } catch (...) {
  }
}

// A path already registered is not added again: its listing is cleared and marked for rebuild, so
// re-adding acts like RefreshResource and returns the same id.
int AddFileFolderResource(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  try {
    // Normalized before the lock so that the conversion is not done while the lock is held.
    const std::string normalized = NormalizeSlashes(path);
    MutexLock lock(g_resourceMutex);
    for (FileFolderResource& r : g_resources.fileFolders) {
      if (r.path == normalized) {
        r.listing.Clear();
        r.state = kFileFolderStateRebuild;
        BumpResourceVersion();
        return r.id;
      }
    }
    // A new record starts current with an empty listing, so the next pass loads it from its cache
    // file when it can and walks the disk otherwise.
    FileFolderResource record;
    record.id = g_resources.nextId++;
    record.path = normalized;
    g_resources.fileFolders.push_back(std::move(record));
    // The record was moved into the list, so the id is read from back().
    NoteScanResourceAdded(g_resources.fileFolders.back().id);
    BumpResourceVersion();
    return g_resources.fileFolders.back().id;
  } catch (...) {
    return -1;
  }
}

// Folders are searched first, then HTTP, then media servers; since ids are unique across kinds, at
// most one record matches. An unknown id returns without moving the version.
void RemoveResource(int id) {
  try {
    MutexLock lock(g_resourceMutex);
    if (auto it = FindById(g_resources.fileFolders, id); it != g_resources.fileFolders.end()) {
      g_resources.fileFolders.erase(it);
      ForgetScanStatus(id);
    } else if (auto h = FindById(g_resources.http, id); h != g_resources.http.end()) {
      g_resources.http.erase(h);
    } else if (auto m = FindById(g_resources.mediaServers, id); m != g_resources.mediaServers.end()) {
      g_resources.mediaServers.erase(m);
    } else {
      return;
    }
    BumpResourceVersion();
  } catch (...) {
  }
}

// Applies only to folder resources: the cleared listing and the rebuild mark make the next pass
// walk the disk instead of reading the cache file.
void RefreshResource(int id) {
  try {
    MutexLock lock(g_resourceMutex);
    auto it = FindById(g_resources.fileFolders, id);
    if (it == g_resources.fileFolders.end()) return;
    it->listing.Clear();
    it->state = kFileFolderStateRebuild;
    BumpResourceVersion();
  } catch (...) {
  }
}
