/*
 * Support for scan and listing tests. It builds temporary trees and removes them later, even where
 * a test locked permissions. A file system hook counts calls and can sort folder entries, and a
 * capture collects SDK log lines. Records decodes a listing, Views keys it by path under the scan
 * root, and WellFormed checks the tree shape and the sizes the listing claims.
 */
#include "support/scan_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "lifecycle.h"
#include "settings.h"

namespace morvane::testing {
namespace {

// Files and links are removed with unlinkat first. Only what that refuses is opened as a folder,
// without following links, and emptied depth first.
void RemoveAt(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::fchmodat(parent, name, 0700, 0);
    return;
  }
  ::fchmod(fd, 0700);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Names are gathered before any removal, so readdir never walks a folder that is changing under
  // it.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const std::string& n : names) RemoveAt(::dirfd(dir), n.c_str());
  ::closedir(dir);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Replays a fixed list of names in order, then returns nullptr.
class ListReader final : public FolderReader {
 public:
  explicit ListReader(std::vector<std::string> names) : names_(std::move(names)) {}
  const char* Next() override { return next_ < names_.size() ? names_[next_++].c_str() : nullptr; }

 private:
  std::vector<std::string> names_;
  size_t next_ = 0;
};

std::mutex g_logMutex;
std::vector<std::string> g_logLines;
void CollectLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.push_back(line);
}

}  // namespace

// Example: "/tmp/morvane-scan-ab12" opens "/tmp" and removes "morvane-scan-ab12" from it. A path
// whose only slash is the first character uses "/" as the parent.
void RemoveTree(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  RemoveAt(fd, path.substr(slash + 1).c_str());
  ::close(fd);
}

TempTree::TempTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-scan-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() { RemoveTree(root_); }

// Creates missing parent folders and truncates any existing file, then writes `size` bytes of 'v'.
// A failed write throws.
void TempTree::File(const std::string& relative, size_t size) const {
  const std::string path = Path(relative);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes(size, 'v');
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void TempTree::Folder(const std::string& relative) const { std::filesystem::create_directories(Path(relative)); }

void TempTree::Link(const std::string& relative, const std::string& target) const {
  if (::symlink(target.c_str(), Path(relative).c_str()) != 0) throw std::runtime_error("symlink failed");
}

void TempTree::Mode(const std::string& relative, unsigned mode) const {
  if (::chmod(Path(relative).c_str(), mode) != 0) throw std::runtime_error("chmod failed");
}

// Passes straight through with no count and no hook. Only Lstat and OpenFolder are counted.
bool HookedFileSystem::Stat(const std::string& path, struct stat& st) {
  return RealScanFileSystem().Stat(path, st);
}

bool HookedFileSystem::Lstat(const std::string& path, struct stat& st) {
  ++lstatCalls;
  // The hook runs before the real lstat, so it can change the tree and the scan sees the change.
  if (onLstat) onLstat(path);
  return RealScanFileSystem().Lstat(path, st);
}

std::unique_ptr<FolderReader> HookedFileSystem::OpenFolder(const std::string& path) {
  ++openCalls;
  if (onOpen) onOpen(path);
  std::unique_ptr<FolderReader> reader = RealScanFileSystem().OpenFolder(path);
  // With sortNames set, the real reader is drained at once and replaced by a name-sorted copy, so
  // scan order no longer depends on the file system.
  if (reader == nullptr || !sortNames) return reader;
  std::vector<std::string> names;
  while (const char* n = reader->Next()) names.push_back(n);
  std::sort(names.begin(), names.end());
  return std::make_unique<ListReader>(std::move(names));
}

// Earlier lines are cleared under the lock before the sink is installed, so Lines returns only
// what was logged during this capture's life.
LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logLines.clear();
  }
  g_logOut.store(&CollectLog);
}

LogCapture::~LogCapture() { g_logOut.store(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  // Returns a copy taken under the lock, because CollectLog may append from SDK threads while the
  // test reads.
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_logLines;
}

const std::vector<std::string>& DefaultExtensions() {
  // Built once on first use. The language makes the static's initialisation thread-safe.
  static const std::vector<std::string> list = BuildExtensionList();
  return list;
}

std::vector<ListingRecord> Records(const moMemWrite& listing) { return Records(listing.Data()); }

std::vector<ListingRecord> Records(const std::vector<uint8_t>& listing) {
  std::vector<ListingRecord> records;
  // ADD_FAILURE marks the test as failed but lets it go on with whatever records were decoded.
  if (!DecodeListing(listing.data(), listing.size(), records)) ADD_FAILURE() << "listing does not decode";
  return records;
}

void PrintTo(const NodeView& v, std::ostream* os) {
  *os << "{name=" << ::testing::PrintToString(v.name) << " ext=" << v.ext << " dir=" << v.isDir
      << " size=" << v.size << " parent=" << ::testing::PrintToString(v.parent) << "}";
}

// Keys each record by its path relative to root. Root itself becomes "", a path outside root gets
// a leading "!", and a parent not among the records shows as "-". With root "/t/share",
// "/t/share/a/x.mkv" becomes "a/x.mkv" with parent "a".
std::map<std::string, NodeView> Views(const std::vector<ListingRecord>& records, const std::string& root) {
  std::map<int32_t, std::string> relative;
  auto rel = [&](const std::string& path) {
    if (path == root) return std::string();
    std::string prefix = root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : "!" + path;
  };
  for (const ListingRecord& r : records) relative[r.id] = rel(r.path);
  std::map<std::string, NodeView> views;
  for (const ListingRecord& r : records) {
    const auto parent = relative.find(r.parentId);
    views[rel(r.path)] = {r.name, r.ext, r.isDir, r.size, parent != relative.end() ? parent->second : "-"};
  }
  return views;
}

::testing::AssertionResult WellFormed(const std::vector<ListingRecord>& records) {
  if (records.empty()) return ::testing::AssertionSuccess();
  if (records[0].parentId != kListingRootParentId) return ::testing::AssertionFailure() << "root parent not -1";
  std::map<int32_t, size_t> index;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!index.emplace(records[i].id, i).second) return ::testing::AssertionFailure() << "duplicate id";
  }
  std::vector<std::vector<int32_t>> children(records.size());
  std::vector<int64_t> sums(records.size(), 0);
  // Pre-order: the open ancestors form a stack; a node's parent must be on it.
  std::vector<size_t> stack{0};
  for (size_t i = 1; i < records.size(); ++i) {
    auto parent = index.find(records[i].parentId);
    if (parent == index.end() || parent->second >= i || !records[parent->second].isDir) {
      return ::testing::AssertionFailure() << "bad parent of " << records[i].path;
    }
    while (!stack.empty() && stack.back() != parent->second) stack.pop_back();
    if (stack.empty()) return ::testing::AssertionFailure() << "not pre-order at " << records[i].path;
    stack.push_back(i);
    children[parent->second].push_back(records[i].id);
    sums[parent->second] += records[i].size;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    std::vector<int32_t> expected = children[i];
    // Only the first kListingMaxChildIds child ids are expected, in record order.
    if (expected.size() > kListingMaxChildIds) expected.resize(kListingMaxChildIds);
    if (records[i].childIds != expected) return ::testing::AssertionFailure() << "child ids of " << records[i].path;
    // A folder's size must equal the sum of its direct children's sizes. Sub-folder sizes are
    // themselves such sums, so the check covers the whole subtree.
    if (records[i].isDir && records[i].size != sums[i]) {
      return ::testing::AssertionFailure() << "size of " << records[i].path;
    }
  }
  return ::testing::AssertionSuccess();
}

// Writes little-endian whatever the host's byte order: 0x01020304 appends 04 03 02 01.
void AppendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void AppendU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Prefixes the raw bytes with their count as 8 little-endian bytes, with no terminator.
void AppendStr(std::string& out, const std::string& s) {
  AppendU64(out, s.size());
  out += s;
}

}  // namespace morvane::testing
