// Byte layouts of the folder listing, the resource data payload and its two
// frames, and the listing cache file, with their one encoder/decoder pair.
// Everything is in the archive encoding (archive.h): raw little-endian
// values, strings as a 64-bit count and bytes (capped at 16384 when written),
// int vectors as a 64-bit count and int32 values (capped at 2048 when written).
//
// Listing block (one shared file or folder):
//   int32 node count n, then n node records in walk (pre-)order:
//   int32 id, str path, str name, str ext, int64 atime, int64 ctime,
//   int64 mtime, int64 size, int32 isDir, int32 parent id (-1: root),
//   int32 vector child ids.
//
// Resource data payload:
//   raw u32 g_iRsp_ResourceList, int32 kResourceDataVersion,
//   int32 folder count, int32 HTTP count, int32 media server count,
//   one listing block per file/folder resource, one str URL per HTTP
//   resource, one record per media server: int32 protocol, str text1,
//   str text2, str text3, int32 port, str text4, str text5.
//
// Plain frame:      raw u32 kTagServerStream, int32 payload length, payload.
// Compressed frame: raw u32 kTagServerStreamCompressed, int32 payload length,
//                   int32 compressed length, zlib stream (level 1).
//
// Cache file "filefolder_<md5>.ffcache":
//   raw u32 kListingCacheMagic, int32 kListingCacheVersion,
//   int32 kResourceDataVersion, str resource path, str extension signature,
//   stamp (int64 ctime, int64 atime, int64 mtime, int64 size, u32 mode,
//   int32 entry count), raw int32 listing length L, L bytes listing block
//   (with the file ids of the process that wrote it).
//
// Not thread-safe; pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive.h"

namespace morvane {

inline constexpr int32_t kResourceDataVersion = 0x00100001;
inline constexpr int32_t kListingRootParentId = -1;
// Child ids written per node record (the int vector cap of the archive).
inline constexpr size_t kListingMaxChildIds = kArcMaxIntVectorCount;
// A cached listing announcing more nodes than this is refused.
inline constexpr uint32_t kListingMaxCachedNodes = 1048576;
// Smallest listing block: the node count alone.
inline constexpr int64_t kListingMinBytes = 4;
// Buffers (listings, cache files, payloads) are 1 to 2^31-1 bytes.
inline constexpr int64_t kMaxBufferBytes = 0x7fffffff;

inline constexpr uint32_t kListingCacheMagic = 0x46464348;  // "HCFF"
inline constexpr int32_t kListingCacheVersion = 1;
inline constexpr const char* kListingCacheSuffix = ".ffcache";

inline constexpr int kZlibLevel = 1;

// One node record as it is encoded.
struct ListingRecord {
  int32_t id = 0;
  std::string path;
  std::string name;
  std::string ext;
  int64_t atime = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int64_t size = 0;
  int32_t isDir = 0;
  int32_t parentId = kListingRootParentId;
  std::vector<int32_t> childIds;  // only the first 2048 are written
};

// Appends one node record.
void WriteListingRecord(moMemWrite& out, const ListingRecord& record);
// Encodes a whole listing block.
void WriteListing(moMemWrite& out, const std::vector<ListingRecord>& records);

// Decodes a listing block. False when it holds fewer than 4 bytes, announces
// more than kListingMaxCachedNodes nodes, or when any record runs past the
// end of the block (no field is ever taken from outside the block).
bool DecodeListing(const uint8_t* data, size_t length, std::vector<ListingRecord>& records);

// What decides whether a cache file is still valid, taken with stat on the
// resource path. entryCount: entries of a folder other than "." and "..";
// 0 for a file.
struct FolderStamp {
  int64_t ctime = 0;
  int64_t atime = 0;
  int64_t mtime = 0;
  int64_t size = 0;
  uint32_t mode = 0;
  int32_t entryCount = 0;
};

// Valid when every field except atime matches.
bool StampStillValid(const FolderStamp& stored, const FolderStamp& fresh);

struct ListingCacheHeader {
  uint32_t magic = kListingCacheMagic;
  int32_t version = kListingCacheVersion;
  int32_t format = kResourceDataVersion;
  std::string path;
  std::string signature;
  FolderStamp stamp;
  int32_t listingLength = 0;
};

// Encodes a cache file: header (its listingLength ignored) then the listing.
std::vector<uint8_t> EncodeListingCache(const ListingCacheHeader& header, const uint8_t* listing,
                                        int32_t listingLength);
// Decodes the header; *listingOffset receives where the listing starts. False
// when the header runs past the end of the data. The caller checks the values.
bool DecodeListingCacheHeader(const uint8_t* data, size_t length, ListingCacheHeader& header,
                              size_t* listingOffset);

}  // namespace morvane
