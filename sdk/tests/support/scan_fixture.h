// Fixtures of the folder scan tests: temporary trees on disk, a file system
// wrapper that observes and steers the walk, a log capture, and helpers that
// read a listing block back as data.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive.h"
#include "folder_scan.h"
#include "listing_format.h"

namespace morvane::testing {

// A temporary folder (not the working directory) removed with everything in
// it, however deep and whatever its modes, when the object goes.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  // Creates the file (and its parent folders) holding `size` bytes.
  void File(const std::string& relative, size_t size = 0) const;
  void Folder(const std::string& relative) const;
  void Link(const std::string& relative, const std::string& target) const;
  void Mode(const std::string& relative, unsigned mode) const;

 private:
  std::string root_;
};

// Removes a tree with openat/unlinkat, so paths beyond PATH_MAX go too.
void RemoveTree(const std::string& path);

// The real file system with counters and hooks. Folder paths handed to
// OpenFolder by the walk end with '/'.
class HookedFileSystem : public ScanFileSystem {
 public:
  bool Stat(const std::string& path, struct stat& st) override;
  bool Lstat(const std::string& path, struct stat& st) override;
  std::unique_ptr<FolderReader> OpenFolder(const std::string& path) override;

  int lstatCalls = 0;
  int openCalls = 0;
  bool sortNames = false;  // read folders in byte order instead of disk order
  std::function<void(const std::string&)> onOpen;
  std::function<void(const std::string&)> onLstat;
};

// Collects the SDK's log lines while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
};

// The sorted extension list InitMorvane builds.
const std::vector<std::string>& DefaultExtensions();

std::vector<ListingRecord> Records(const moMemWrite& listing);
std::vector<ListingRecord> Records(const std::vector<uint8_t>& listing);

// One node seen from the tree root: what a headset would show.
struct NodeView {
  std::string name;
  std::string ext;
  int32_t isDir = 0;
  int64_t size = 0;
  std::string parent;  // relative path of the parent, "-" for the root
  bool operator==(const NodeView&) const = default;
};
void PrintTo(const NodeView& v, std::ostream* os);

// Keyed by path relative to `root` ("" for the root itself).
std::map<std::string, NodeView> Views(const std::vector<ListingRecord>& records, const std::string& root);

// Structure every listing must have: root first with parent -1, unique ids,
// pre-order (each node's subtree follows it contiguously), child ids equal to
// the first 2048 nodes naming it as parent in order, folder size = sum of its
// children's sizes.
::testing::AssertionResult WellFormed(const std::vector<ListingRecord>& records);

// Little-endian appenders for expected byte strings.
void AppendU32(std::string& out, uint32_t v);
void AppendU64(std::string& out, uint64_t v);
void AppendStr(std::string& out, const std::string& s);

}  // namespace morvane::testing
