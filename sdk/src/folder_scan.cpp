#include "folder_scan.h"

#include <dirent.h>
#include <strings.h>

#include <climits>
#include <cstring>

#include "clock.h"
#include "file_ids.h"
#include "listing_format.h"
#include "settings.h"

namespace morvane {
namespace {

constexpr int64_t kSecondUs = 1'000'000;
constexpr int kUnlimitedDepth = INT_MAX;

// Depth limit for an elapsed time: the longer a walk has run, the shallower
// it goes, so a huge share still yields its upper levels within the budget.
int DepthLimit(int64_t elapsedUs) {
  if (elapsedUs <= 3 * kSecondUs) return kUnlimitedDepth;
  if (elapsedUs <= 6 * kSecondUs) return 5;
  if (elapsedUs <= 12 * kSecondUs) return 4;
  if (elapsedUs <= 24 * kSecondUs) return 3;
  return 2;
}

class RealFolderReader final : public FolderReader {
 public:
  explicit RealFolderReader(DIR* dir) : dir_(dir) {}
  ~RealFolderReader() override { ::closedir(dir_); }
  const char* Next() override {
    const dirent* entry = ::readdir(dir_);
    return entry != nullptr ? entry->d_name : nullptr;
  }

 private:
  DIR* dir_;
};

class RealFileSystem final : public ScanFileSystem {
 public:
  bool Stat(const std::string& path, struct stat& st) override { return ::stat(path.c_str(), &st) == 0; }
  bool Lstat(const std::string& path, struct stat& st) override { return ::lstat(path.c_str(), &st) == 0; }
  std::unique_ptr<FolderReader> OpenFolder(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return nullptr;
    return std::make_unique<RealFolderReader>(dir);
  }
};

// One node while a listing is built. Nodes live in the walk's output vector in
// pre-order and refer to each other by index in it.
struct ListingNode {
  int32_t parent = -1;
  std::vector<int32_t> children;
  std::string path;
  std::string name;
  std::string ext;
  int64_t size = 0;  // folders: 0 until the sizes are summed
  int64_t atime = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int32_t isDir = 0;
};

void SetTimes(ListingNode& node, const struct stat& st) {
  node.atime = static_cast<int64_t>(st.st_atim.tv_sec);
  node.ctime = static_cast<int64_t>(st.st_ctim.tv_sec);
  node.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Walks one resource path. Output: nodes in pre-order; a folder that fails is
// cut back off the output with everything collected below it.
class Walker {
 public:
  Walker(ScanFileSystem& fs, const std::vector<std::string>& extensions, ScanProgress* progress)
      : fs_(fs), extensions_(extensions), progress_(progress), clock_(GetClock()), startUs_(clock_.NowMicros()) {}

  // Walk of the root node at depth 1.
  bool WalkRoot(ListingNode root) {
    if (!root.isDir) {
      nodes_.push_back(std::move(root));
      return true;
    }
    return WalkFolder(std::move(root), 1);
  }

  std::vector<ListingNode>& nodes() { return nodes_; }
  bool stopped() const { return stopped_; }
  bool trimmed() const { return trimmed_; }
  int64_t ElapsedUs() { return clock_.NowMicros() - startUs_; }

 private:
  bool WalkFolder(ListingNode folder, int depth) {
    if (stopped_) return false;
    int64_t elapsed = ElapsedUs();
    if (elapsed > kScanBudgetUs) {
      stopped_ = true;
      return false;
    }
    int limit = DepthLimit(elapsed);
    if (limit < depth) {
      trimmed_ = true;
      return false;
    }
    // Progress counts the folders walked, also those the listing will leave out as empty.
    if (depth > 1 && progress_ != nullptr) progress_->folders.fetch_add(1, std::memory_order_relaxed);

    const int32_t self = static_cast<int32_t>(nodes_.size());
    std::string prefix = folder.path;
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    nodes_.push_back(std::move(folder));

    if (std::unique_ptr<FolderReader> reader = fs_.OpenFolder(prefix)) {
      while (!stopped_) {
        const char* entry = reader->Next();
        if (entry == nullptr) break;
        elapsed = ElapsedUs();
        if (elapsed > kScanBudgetUs) {
          stopped_ = true;
          break;
        }
        limit = DepthLimit(elapsed);
        if (IsDotOrDotDot(entry)) continue;
        VisitEntry(self, prefix, entry, depth, limit);
      }
    }
    if (nodes_[self].children.empty()) {
      nodes_.resize(self);
      return false;
    }
    return true;
  }

  void VisitEntry(int32_t self, const std::string& prefix, const char* entry, int depth, int limit) {
    std::string path = prefix + entry;
    struct stat lst {};
    struct stat st {};
    if (!fs_.Lstat(path, lst)) return;
    // For anything but a link, stat would look up the same inode again.
    if (S_ISLNK(lst.st_mode)) {
      if (!fs_.Stat(path, st) || S_ISDIR(st.st_mode)) return;
    } else {
      st = lst;
    }
    ListingNode node;
    node.parent = self;
    SetTimes(node, st);
    if (S_ISDIR(st.st_mode)) {
      if (limit <= depth) {
        trimmed_ = true;
        return;
      }
      node.isDir = 1;
      node.name = entry;
      node.path = std::move(path);
      const int32_t child = static_cast<int32_t>(nodes_.size());
      if (WalkFolder(std::move(node), depth + 1)) nodes_[self].children.push_back(child);
      return;
    }
    std::string splitName;
    SplitName(entry, splitName, node.ext);
    if (node.ext.empty() || !ContainsExtension(extensions_, node.ext.c_str())) return;
    node.name = entry;
    node.path = std::move(path);
    node.size = static_cast<int64_t>(st.st_size);
    nodes_[self].children.push_back(static_cast<int32_t>(nodes_.size()));
    nodes_.push_back(std::move(node));
    if (progress_ != nullptr) progress_->videos.fetch_add(1, std::memory_order_relaxed);
  }

  ScanFileSystem& fs_;
  const std::vector<std::string>& extensions_;
  ScanProgress* progress_;
  Clock& clock_;
  const int64_t startUs_;
  bool stopped_ = false;
  bool trimmed_ = false;  // the shrinking depth limit skipped a folder
  std::vector<ListingNode> nodes_;
};

// Sums folder sizes, assigns file ids, records sizes and encodes the block.
moMemWrite EncodeNodes(std::vector<ListingNode>& nodes) {
  // Reverse pre-order: every node is final before it is added to its parent.
  for (size_t i = nodes.size(); i-- > 1;) {
    if (nodes[i].parent >= 0) nodes[nodes[i].parent].size += nodes[i].size;
  }
  std::vector<const std::string*> paths;
  std::vector<std::pair<const std::string*, int64_t>> sizes;
  paths.reserve(nodes.size());
  sizes.reserve(nodes.size());
  for (const ListingNode& n : nodes) {
    paths.push_back(&n.path);
    sizes.emplace_back(&n.path, n.size);
  }
  std::vector<int32_t> ids;
  FileIdsOf(paths, ids);
  RecordFileSizes(sizes);

  moMemWrite out;
  int count = static_cast<int>(nodes.size());
  out.Serialize(count);
  ListingRecord record;
  for (size_t i = 0; i < nodes.size(); ++i) {
    ListingNode& n = nodes[i];
    record.id = ids[i];
    record.path = std::move(n.path);
    record.name = std::move(n.name);
    record.ext = std::move(n.ext);
    record.atime = n.atime;
    record.ctime = n.ctime;
    record.mtime = n.mtime;
    record.size = n.size;
    record.isDir = n.isDir;
    record.parentId = n.parent >= 0 ? ids[n.parent] : kListingRootParentId;
    record.childIds.clear();
    const size_t written = std::min(n.children.size(), kListingMaxChildIds);
    for (size_t c = 0; c < written; ++c) record.childIds.push_back(ids[n.children[c]]);
    WriteListingRecord(out, record);
  }
  return out;
}

moMemWrite EmptyListing() {
  moMemWrite out;
  int zero = 0;
  out.Serialize(zero);
  return out;
}

}  // namespace

ScanFileSystem& RealScanFileSystem() {
  static RealFileSystem fs;
  return fs;
}

bool ContainsExtension(const std::vector<std::string>& sorted, const char* ext) {
  size_t lo = 0;
  size_t hi = sorted.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = ::strcasecmp(sorted[mid].c_str(), ext);
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

void SplitName(const std::string& text, std::string& name, std::string& ext) {
  std::string t = text;
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  while (!t.empty() && (t.back() == '/' || t.back() == ':')) t.pop_back();
  const size_t slash = t.rfind('/');
  name = (slash != std::string::npos && slash > 0) ? t.substr(slash + 1) : t;
  ext.clear();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
    ext = name.substr(dot + 1);
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

moMemWrite ScanFolderListing(const std::string& path, const ScanSettings& settings, bool* cutShort) {
  if (cutShort != nullptr) *cutShort = false;
  ScanFileSystem& fs = settings.fs != nullptr ? *settings.fs : RealScanFileSystem();
  static const std::vector<std::string> kNoExtensions;
  const std::vector<std::string>& extensions = settings.extensions != nullptr ? *settings.extensions : kNoExtensions;

  // The shared path itself: a folder, or a single file of a listed type.
  ListingNode root;
  struct stat st {};
  bool haveRoot = fs.Stat(path, st);
  if (haveRoot) {
    SplitName(path, root.name, root.ext);
    root.path = path;
    SetTimes(root, st);
    if (S_ISDIR(st.st_mode)) {
      root.isDir = 1;
    } else {
      root.size = static_cast<int64_t>(st.st_size);
      haveRoot = !root.ext.empty() && ContainsExtension(extensions, root.ext.c_str());
    }
  }
  // The walk's time budget starts after the root's stat.
  Walker walker(fs, extensions, settings.progress);
  if (!haveRoot) return EmptyListing();
  if (!root.isDir && settings.progress != nullptr) settings.progress->videos.store(1, std::memory_order_relaxed);

  const bool walked = walker.WalkRoot(std::move(root));
  if (cutShort != nullptr) *cutShort = walker.stopped() || walker.trimmed();
  if (!walked) {
    if (walker.stopped()) {
      MorvaneLog("BuildFileFolderResourceData stopped empty by timeout pathSize=%lld elapsed=%lld",
                 static_cast<long long>(path.size()), static_cast<long long>(walker.ElapsedUs()));
    }
    return EmptyListing();
  }
  // Folder sizes, file ids and the records, also for a walk cut short.
  moMemWrite out = EncodeNodes(walker.nodes());
  if (walker.stopped()) {
    MorvaneLog("BuildFileFolderResourceData stopped by timeout pathSize=%lld elapsed=%lld",
               static_cast<long long>(path.size()), static_cast<long long>(walker.ElapsedUs()));
  }
  return out;
}

}  // namespace morvane
