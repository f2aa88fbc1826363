// The readers of the files the SDK keeps in its data folder, on arbitrary
// contents: folder listings and listing cache files, the identity files
// (uuid.ipdata, svrid.ipdata) and the relay tables (domain*.ipdata,
// netiptable*.ipdata). The first byte picks the reader; the rest is the
// file. Runs in a scratch working directory, which is the data folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "data_folder.h"
#include "identity.h"
#include "listing_cache.h"
#include "listing_format.h"
#include "net/relay_lists.h"

using namespace morvane;

namespace {

std::string g_folder;  // a real folder the cache files describe
std::vector<std::string> g_extensions{"mkv", "mp4"};
ScanSettings g_settings;

void Check(bool condition) {
  if (!condition) std::abort();
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A cache file of g_folder whose header is valid now, around `listing`.
void WriteCacheWithListing(const uint8_t* listing, size_t size) {
  ListingCacheHeader header;
  header.path = g_folder;
  header.signature = g_settings.signature;
  Check(TakeListingStamp(g_folder, g_settings, header.stamp));
  const std::vector<uint8_t> file = EncodeListingCache(header, listing, static_cast<int32_t>(size));
  std::string path;
  Check(ListingCachePath(g_settings.cachePrefix, g_folder, g_settings.signature, path));
  WriteFile(path, file.data(), file.size());
}

void LoadCache() {
  moMemWrite listing;
  if (!LoadListingCache(g_folder, g_settings, listing)) return;
  // What the cache gave is a listing block the decoder accepts.
  std::vector<ListingRecord> records;
  Check(DecodeListing(listing.Bytes(), static_cast<size_t>(listing.Size()), records));
}

void Identity(const uint8_t* data, size_t size) {
  const size_t uuidBytes = size < kUuidFileBytes ? size : kUuidFileBytes;
  WriteFile(g_dataPaths.uuid, data, uuidBytes);
  WriteFile(g_dataPaths.serverId, data + uuidBytes, size - uuidBytes);
  g_bServerIdValid = false;
  LoadOrCreateIdentity(static_cast<int64_t>(uuidBytes));
  // A server ID is taken only with its check value right.
  if (g_bServerIdValid) Check(CheckServerId(g_cUdpServerID, g_ucServerUuid, nullptr) >= 0);
}

void RelayTables(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string* paths[] = {&g_dataPaths.domain4, &g_dataPaths.domain6, &g_dataPaths.netTable4,
                                &g_dataPaths.netTable6};
  for (const std::string* path : paths) ::unlink(path->c_str());
  WriteFile(*paths[data[0] % 4], data + 1, size - 1);
  auto sizeOf = [](const std::string& path) -> int64_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  };
  LoadRelayTablesAndParse(sizeOf(*paths[0]), sizeOf(*paths[1]), sizeOf(*paths[2]), sizeOf(*paths[3]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No relay from the environment: the built-in lists only.
  ::unsetenv("MORVANE_RELAY_ADDRS");
  ::unsetenv("MORVANE_RELAY_HOSTS");
  g_dataPaths = ReadDataPaths();
  g_folder = g_dataPaths.folder + "/shared";
  ::mkdir(g_folder.c_str(), 0755);
  WriteFile(g_folder + "/a.mkv", reinterpret_cast<const uint8_t*>("video"), 5);
  g_settings.extensions = &g_extensions;
  g_settings.signature = ExtensionSignature(g_extensions);
  g_settings.cachePrefix = g_dataPaths.fileFolderPrefix;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  switch (data[0] % 6) {
    case 0: {
      std::vector<ListingRecord> records;
      if (DecodeListing(body, length, records)) Check(records.size() <= kListingMaxCachedNodes);
      break;
    }
    case 1: {
      ListingCacheHeader header;
      size_t offset = 0;
      if (DecodeListingCacheHeader(body, length, header, &offset)) Check(offset <= length);
      break;
    }
    case 2:
      WriteCacheWithListing(body, length);
      LoadCache();
      break;
    case 3: {
      std::string path;
      Check(ListingCachePath(g_settings.cachePrefix, g_folder, g_settings.signature, path));
      WriteFile(path, body, length);
      LoadCache();
      break;
    }
    case 4:
      Identity(body, length);
      break;
    case 5:
      RelayTables(body, length);
      break;
  }
  return 0;
}
