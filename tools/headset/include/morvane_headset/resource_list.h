// The resource list a server pushes to a headset: what it shares, as plain
// value types. A list is decoded whole from one payload (wire.h) and owns
// all of its data; it is an ordinary value, safe to copy and to read from
// several threads at once.
//
// Layout of the payload (little-endian; "str" is a uint64 length and that
// many bytes):
//   uint32 response code, int32 version, int32 folder count F,
//   int32 URL count H, int32 media server count M,
//   F listing blocks, H str URLs, M media server records.
// Listing block: int32 node count n, then n nodes in pre-order:
//   int32 id, str path, str name, str ext, int64 atime, int64 ctime,
//   int64 mtime, int64 size, int32 isDir, int32 parent id (-1 at the root),
//   uint64 child count c, c x int32 child id.
// Media server: int32 protocol, str text1, str text2, str text3, int32 port,
//   str text4, str text5.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_headset {

inline constexpr std::int32_t kRootParentId = -1;

// One file or folder of a shared tree. Times are what the server reports
// (seconds since the epoch on the NAS); sizes are bytes, and a folder's size
// is the sum of the files below it.
struct Node {
  std::int32_t id = 0;
  std::string path;
  std::string name;
  std::string ext;
  std::int64_t atime = 0;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  bool is_dir = false;
  std::int32_t parent_id = kRootParentId;
  std::vector<std::int32_t> child_ids;
};

// One shared file or folder as a listing block: its nodes in pre-order, the
// shared item itself first. No nodes: the share is empty or missing on the NAS.
struct Folder {
  std::vector<Node> nodes;
};

enum class MediaProtocol : std::int32_t { kSmb = 1, kFtp = 2, kSftp = 3, kWebDav = 4, kWebDavs = 5 };

// "SMB", "FTP", ...; "protocol <n>" for a value outside the known set.
std::string media_protocol_name(std::int32_t protocol);

struct MediaServer {
  std::int32_t protocol = 0;  // a MediaProtocol value, kept raw to show unknown ones
  std::string text1;
  std::string text2;
  std::string text3;
  std::int32_t port = 0;
  std::string text4;
  std::string text5;
};

struct ResourceList {
  std::int32_t version = 0;
  std::vector<Folder> folders;
  std::vector<std::string> urls;
  std::vector<MediaServer> media_servers;

  // The node with this id in any folder, or null. Linear in the node count.
  const Node* find_node(std::int32_t id) const;
};

// Structural problems of a decoded list that a correct server never sends:
// ids below 1, repeated within a block or naming two different paths, a
// first node that is not a root, a parent that is
// not an earlier folder of the same block, child ids that name nodes of
// another parent, files with children, negative sizes, folder sizes that are
// not the sum of the files below. Empty when the list is consistent. Each
// problem is one line of text naming the share (1 for the first block) and
// the node.
std::vector<std::string> validate(const ResourceList& list);

}  // namespace morvane_headset
