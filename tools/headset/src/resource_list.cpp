// Decoding and consistency checks of the resource list (layout in
// resource_list.h). Counts read from the wire are checked against the bytes
// left before anything is sized by them, so a hostile count cannot make the
// decoder allocate more than the payload could describe.
#include <limits>
#include <unordered_map>

#include "morvane_headset/resource_list.h"
#include "morvane_headset/wire.h"
#include "net/protocol.h"

namespace morvane_headset {
namespace {

// Smallest encodings, used to bound counts by the bytes left.
constexpr std::size_t kMinStrBytes = 8;
// A node's smallest size: id 4, three strings at 8 each, four i64 fields 32, is_dir 4, parent 4,
// and the u64 child count 8, which is 76 bytes.
constexpr std::size_t kMinNodeBytes = 4 + 3 * kMinStrBytes + 4 * 8 + 4 + 4 + 8;
// A folder is at least its i32 node count.
constexpr std::size_t kMinListingBytes = 4;
// A media server's smallest size: protocol 4, five strings at 8 each, and port 4, which is 48
// bytes.
constexpr std::size_t kMinMediaServerBytes = 4 + 5 * kMinStrBytes + 4;
constexpr std::size_t kChildIdBytes = 4;

// A count that must be non-negative and leave room for `count` items of at
// least `min_item_bytes` each; fails the reader otherwise.
std::size_t checked_count(Reader& in, std::int64_t count, std::size_t min_item_bytes, std::string_view what) {
  // Once the reader has failed this returns 0, so the caller's loop never runs. Dividing instead
  // of multiplying avoids overflow. Example: with 100 bytes left and 76 per node, at most 1 node
  // fits, so a count of 2 fails.
  if (!in.ok()) return 0;
  if (count < 0) {
    in.fail(std::string(what) + " count " + std::to_string(count) + " is negative");
    return 0;
  }
  if (static_cast<std::uint64_t>(count) > in.remaining() / min_item_bytes) {
    in.fail(std::string(what) + " count " + std::to_string(count) + " cannot fit in the " +
            std::to_string(in.remaining()) + " bytes left");
    return 0;
  }
  return static_cast<std::size_t>(count);
}

// Same bound for the unsigned child count; no sign check is needed.
std::size_t checked_count_u64(Reader& in, std::uint64_t count, std::size_t min_item_bytes, std::string_view what) {
  if (!in.ok()) return 0;
  if (count > in.remaining() / min_item_bytes) {
    in.fail(std::string(what) + " count " + std::to_string(count) + " cannot fit in the " +
            std::to_string(in.remaining()) + " bytes left");
    return 0;
  }
  return static_cast<std::size_t>(count);
}

// Fields are read in wire order. The child count is bounded at 4 bytes per id, and the loop stops
// as soon as the reader fails.
Node read_node(Reader& in) {
  Node node;
  node.id = in.i32();
  node.path = in.str();
  node.name = in.str();
  node.ext = in.str();
  node.atime = in.i64();
  node.ctime = in.i64();
  node.mtime = in.i64();
  node.size = in.i64();
  node.is_dir = in.i32() != 0;
  node.parent_id = in.i32();
  const std::size_t children = checked_count_u64(in, in.u64(), kChildIdBytes, "child id");
  node.child_ids.reserve(children);
  for (std::size_t i = 0; i < children && in.ok(); ++i) node.child_ids.push_back(in.i32());
  return node;
}

// Each node is at least kMinNodeBytes, so the count cannot reserve more than the bytes left could
// hold.
Folder read_folder(Reader& in) {
  Folder folder;
  const std::size_t count = checked_count(in, in.i32(), kMinNodeBytes, "node");
  folder.nodes.reserve(count);
  for (std::size_t i = 0; i < count && in.ok(); ++i) folder.nodes.push_back(read_node(in));
  return folder;
}

// Fields are read in wire order; the strings are not checked here.
MediaServer read_media_server(Reader& in) {
  MediaServer server;
  server.protocol = in.i32();
  server.text1 = in.str();
  server.text2 = in.str();
  server.text3 = in.str();
  server.port = in.i32();
  server.text4 = in.str();
  server.text5 = in.str();
  return server;
}

}  // namespace

// All three counts are read first, but each is checked only when its section starts, against the
// bytes left at that point. The URL count is bounded only after the folders have been read.
Result<ResourceList> decode_resource_list(ByteView payload) {
  Reader in(payload);
  ResourceList list;
  const std::uint32_t code = in.u32();
  // The code and version checks only run if the read worked. A truncated header falls through to
  // the final in.ok() failure.
  if (in.ok() && code != morvane::g_iRsp_ResourceList) return Status::failure("payload is not a resource list");
  list.version = in.i32();
  if (in.ok() && list.version != kPayloadVersion) {
    return Status::failure("resource list version " + std::to_string(list.version) + " is not " +
                           std::to_string(kPayloadVersion));
  }
  const std::int32_t folder_count = in.i32();
  const std::int32_t url_count = in.i32();
  const std::int32_t server_count = in.i32();

  // A folder count that cannot fit fails the reader, and all later sections then read as empty.
  const std::size_t folders = checked_count(in, folder_count, kMinListingBytes, "folder");
  list.folders.reserve(folders);
  for (std::size_t i = 0; i < folders && in.ok(); ++i) list.folders.push_back(read_folder(in));

  const std::size_t urls = checked_count(in, url_count, kMinStrBytes, "URL");
  list.urls.reserve(urls);
  for (std::size_t i = 0; i < urls && in.ok(); ++i) list.urls.push_back(in.str());

  const std::size_t servers = checked_count(in, server_count, kMinMediaServerBytes, "media server");
  list.media_servers.reserve(servers);
  for (std::size_t i = 0; i < servers && in.ok(); ++i) list.media_servers.push_back(read_media_server(in));

  // Any read failure on the way ends here, with the reader's first error.
  if (!in.ok()) return Status::failure("resource list: " + in.error());
  // Bytes left after the last media server make the whole list invalid.
  if (in.remaining() != 0) {
    return Status::failure("resource list has " + std::to_string(in.remaining()) + " bytes past its end");
  }
  return list;
}

// Searches every folder in order and returns the first node with the id, or null when none has it.
const Node* ResourceList::find_node(std::int32_t id) const {
  for (const Folder& folder : folders) {
    for (const Node& node : folder.nodes) {
      if (node.id == id) return &node;
    }
  }
  return nullptr;
}

std::string media_protocol_name(std::int32_t protocol) {
  // A value outside the known protocols falls out of the switch and is shown by number.
  switch (static_cast<MediaProtocol>(protocol)) {
    case MediaProtocol::kSmb:
      return "SMB";
    case MediaProtocol::kFtp:
      return "FTP";
    case MediaProtocol::kSftp:
      return "SFTP";
    case MediaProtocol::kWebDav:
      return "WebDAV";
    case MediaProtocol::kWebDavs:
      return "WebDAVS";
  }
  return "protocol " + std::to_string(protocol);
}

// ---- Consistency ------------------------------------------------------------

namespace {

// Sizes come from the wire; a hostile list must not overflow the sum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // On overflow the sum is clamped to the int64 maximum, so a hostile total shows up as a size
  // mismatch instead.
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

// One checker per block. It appends to the shared problem list and records the block's nodes as it
// goes.
class FolderChecker {
 public:
  // `paths_by_id` spans all blocks: the same file may be shared twice under
  // one id, but one id never names two paths.
  FolderChecker(std::size_t block, std::unordered_map<std::int32_t, std::string>& paths_by_id,
                std::vector<std::string>& problems)
      : block_(block), paths_by_id_(paths_by_id), problems_(problems) {}

  // Sizes are summed only when this block reported no problem, since broken parent links would
  // make the sums meaningless.
  void check(const Folder& folder) {
    for (std::size_t i = 0; i < folder.nodes.size(); ++i) check_node(folder.nodes[i], i == 0);
    if (problems_.size() == problems_before_) check_folder_sizes(folder);
  }

 private:
  // Blocks are numbered from 1 in messages.
  void report(const Node& node, const std::string& what) {
    problems_.push_back("share " + std::to_string(block_ + 1) + ", node " + std::to_string(node.id) + " (" + node.path +
                        "): " + what);
  }

  void check_node(const Node& node, bool first) {
    if (node.id < 1) report(node, "id below 1");
    // nodes_ holds only earlier nodes, so a repeated id is reported at its second use.
    if (nodes_.contains(node.id)) report(node, "id used twice in the block");
    // The first path seen for an id, in any block, is the one later uses are compared with.
    const auto [known, added] = paths_by_id_.emplace(node.id, node.path);
    if (!added && known->second != node.path) report(node, "id also names " + known->second);
    if (node.size < 0) report(node, "negative size");
    if (!node.is_dir && !node.child_ids.empty()) report(node, "file with child ids");
    // The first node must be the one root; any later root is reported.
    if (first != (node.parent_id == kRootParentId)) {
      report(node, first ? "first node is not a root" : "second root in one block");
    }
    if (!first) {
      const auto parent = nodes_.find(node.parent_id);
      // Requiring an earlier folder as parent is what makes each block pre-order.
      if (parent == nodes_.end() || !parent->second->is_dir) report(node, "parent is not an earlier folder");
    }
    nodes_.emplace(node.id, &node);
    // Only the first node to list a child is recorded as its lister.
    for (std::int32_t child : node.child_ids) listed_children_.emplace(child, node.id);
    const auto listed = listed_children_.find(node.id);
    if (listed != listed_children_.end() && listed->second != node.parent_id) {
      report(node, "listed as a child of node " + std::to_string(listed->second));
    }
  }

  // Pre-order lets every node add its size to its parent in one reverse pass.
  void check_folder_sizes(const Folder& folder) {
    // Example: root folder 1 with files 2 (size 10) and 3 (size 5). Going backwards, 3 adds 5 to
    // below[1] and 2 adds 10, so folder 1 must have size 15.
    std::unordered_map<std::int32_t, std::int64_t> below;
    for (auto node = folder.nodes.rbegin(); node != folder.nodes.rend(); ++node) {
      const std::int64_t contributed = node->is_dir ? below[node->id] : node->size;
      if (node->is_dir && node->size != contributed) {
        report(*node,
               "folder size " + std::to_string(node->size) + ", files below add up to " + std::to_string(contributed));
      }
      // Root nodes add their size nowhere.
      if (node->parent_id != kRootParentId)
        below[node->parent_id] = saturating_add(below[node->parent_id], contributed);
    }
  }

  std::size_t block_;
  std::unordered_map<std::int32_t, std::string>& paths_by_id_;
  std::vector<std::string>& problems_;
  // Initialised from problems_, which is declared earlier, so the value is the count at
  // construction.
  std::size_t problems_before_ = problems_.size();
  std::unordered_map<std::int32_t, const Node*> nodes_;
  // Child id -> the node that lists it.
  std::unordered_map<std::int32_t, std::int32_t> listed_children_;
};

}  // namespace

// Each block gets its own checker, but all share paths_by_id, so a clash between blocks is found.
// An empty result means no problem was found.
std::vector<std::string> validate(const ResourceList& list) {
  std::vector<std::string> problems;
  std::unordered_map<std::int32_t, std::string> paths_by_id;
  for (std::size_t i = 0; i < list.folders.size(); ++i) FolderChecker(i, paths_by_id, problems).check(list.folders[i]);
  return problems;
}

}  // namespace morvane_headset
