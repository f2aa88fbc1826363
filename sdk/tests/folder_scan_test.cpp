// The disk scan of one shared path, on trees built in temporary folders.
// Read order on disk is arbitrary, so listings are compared as data keyed by
// path; where order matters the walk reads folders through a wrapper that
// sorts their names.
#include "folder_scan.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_ids.h"
#include "support/fake_network.h"
#include "support/scan_fixture.h"

namespace morvane {
namespace {

using testing::HookedFileSystem;
using testing::LogCapture;
using testing::NodeView;
using testing::Records;
using testing::TempTree;
using testing::Views;
using testing::WellFormed;

// Uses the default extension list; fs stays null unless a test hooks file system calls.
ScanSettings Settings(ScanFileSystem* fs = nullptr) {
  ScanSettings s;
  s.extensions = &testing::DefaultExtensions();
  s.fs = fs;
  return s;
}

// Decodes the raw listing into records so tests compare fields, not bytes.
std::vector<ListingRecord> Scan(const std::string& path, ScanFileSystem* fs = nullptr) {
  return Records(ScanFolderListing(path, Settings(fs)));
}

// Drops the permission overrides root has from the calling thread's effective
// set, so mode bits are enforced on it; restored on destruction.
class PermissionsEnforced {
 public:
  // Version 3 takes two data structs (capabilities 0–31 and 32–63), and pid 0 means the calling
  // thread. If capget fails, ok_ stays false and the test skips.
  PermissionsEnforced() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both capabilities are numbered below 32, so only the first struct changes. Both must go,
    // because either one alone still lets the thread read the locked folders.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  // Restores the saved set only if the drop took effect.
  ~PermissionsEnforced() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

struct SplitCase {
  std::string text;
  std::string name;
  std::string ext;
};

// The name is the last path component with trailing separators dropped, and the extension is the
// text after its last dot with A-Z lowered. A name that starts or ends with its only dot has no
// extension. The "stale" starting values check that both outputs are overwritten, even when empty.
TEST(SplitName, FollowsTheNameRules) {
  const SplitCase cases[] = {
      {"/srv/videos/Movie.MKV", "Movie.MKV", "mkv"},
      {"C:\\films\\a.b.Avi", "a.b.Avi", "avi"},
      {"/srv/videos/", "videos", ""},
      {"/srv/Films.2024//", "Films.2024", "2024"},
      {"D:", "D", ""},
      {"/clip.mp4", "/clip.mp4", "mp4"},  // directly under the root: keeps its '/'
      {".mkv", ".mkv", ""},
      {"trailing.", "trailing.", ""},
      {"noext", "noext", ""},
      {"x.DVR-MS", "x.DVR-MS", "dvr-ms"},
      {"\xC3\x89T\xC3\x89.MKV", "\xC3\x89T\xC3\x89.MKV", "mkv"},  // only A-Z are lowered
      {"a.\xC3\x89", "a.\xC3\x89", "\xC3\x89"},
      {"", "", ""},
  };
  for (const SplitCase& c : cases) {
    std::string name = "stale";
    std::string ext = "stale";
    SplitName(c.text, name, ext);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(ext, c.ext) << c.text;
  }
}

// Whole entries only, in any case: "mk" and "mkvv" fail, so a prefix or a longer text does not
// match.
TEST(ContainsExtension, SearchesCaseInsensitively) {
  const auto& list = testing::DefaultExtensions();
  for (const char* yes : {"3gp", "MKV", "dvr-ms", "wtv", "Srt"}) EXPECT_TRUE(ContainsExtension(list, yes)) << yes;
  for (const char* no : {"txt", "", "mk", "mkvv", "zzz", "000"}) EXPECT_FALSE(ContainsExtension(list, no)) << no;
}

// Root size 135 is the sum of the listed files (10+20+7+3+6+8+30+40+1+10). Left out are names
// without a usable extension, non-video files, folders holding none ("empty", "others"), the link
// to a folder and the dangling link.
TEST(FolderScan, ListsVideosOfATreeWithItsRules) {
  TempTree t;
  t.File("a.mkv", 10);
  t.File("B.MKV", 20);
  t.File(".mkv", 5);         // no extension: left out
  t.File(".hidden.mp4", 7);  // dot files are listed
  t.File("two.dots.srt", 3);
  t.File("noext", 4);
  t.File("trailing.", 4);
  t.File("notes.txt", 4);
  t.File("new\nline.avi", 6);
  t.File("\xff\xfe.mkv", 8);  // not UTF-8: bytes kept as they are
  t.File("sub/c.ts", 30);
  t.File("sub/deeper/d.webm", 40);
  t.Folder("empty");
  t.File("others/readme.txt", 2);
  t.File("others/inner/x.nfo", 2);
  t.File("looks.mkv/e.mp4", 1);  // a folder is a folder whatever its name
  t.Link("link.mkv", "a.mkv");
  t.Link("linkdir", "sub");
  t.Link("dangling.mkv", "missing.mkv");

  const std::vector<ListingRecord> records = Scan(t.root());
  ASSERT_TRUE(WellFormed(records));
  // The root's name is the last component of the temporary folder's path.
  const std::string rootName = t.root().substr(t.root().rfind('/') + 1);
  // Keyed by path relative to the root. Each view gives name, extension, folder flag, total size
  // and parent relative path, with "-" for the root itself.
  const std::map<std::string, NodeView> expected = {
      {"", {rootName, "", 1, 135, "-"}},
      {"a.mkv", {"a.mkv", "mkv", 0, 10, ""}},
      {"B.MKV", {"B.MKV", "mkv", 0, 20, ""}},
      {".hidden.mp4", {".hidden.mp4", "mp4", 0, 7, ""}},
      {"two.dots.srt", {"two.dots.srt", "srt", 0, 3, ""}},
      {"new\nline.avi", {"new\nline.avi", "avi", 0, 6, ""}},
      {"\xff\xfe.mkv", {"\xff\xfe.mkv", "mkv", 0, 8, ""}},
      {"sub", {"sub", "", 1, 70, ""}},
      {"sub/c.ts", {"c.ts", "ts", 0, 30, "sub"}},
      {"sub/deeper", {"deeper", "", 1, 40, "sub"}},
      {"sub/deeper/d.webm", {"d.webm", "webm", 0, 40, "sub/deeper"}},
      {"looks.mkv", {"looks.mkv", "", 1, 1, ""}},
      {"looks.mkv/e.mp4", {"e.mp4", "mp4", 0, 1, "looks.mkv"}},
      {"link.mkv", {"link.mkv", "mkv", 0, 10, ""}},  // the file it points to
  };
  EXPECT_EQ(Views(records, t.root()), expected);
  // Times come from stat of the entry (through a link: of its target).
  struct stat st {};
  ASSERT_EQ(::stat(t.Path("sub/c.ts").c_str(), &st), 0);
  for (const ListingRecord& r : records) {
    if (r.path == t.Path("sub/c.ts")) {
      EXPECT_EQ(r.mtime, st.st_mtim.tv_sec);
    }
  }
}

struct RootCase {
  const char* label;
  std::function<std::string(const TempTree&)> make;  // returns the resource path
  std::map<std::string, NodeView> expected;          // empty: count 0
};

// A video file or a folder holding videos becomes the root record. Anything yielding no video
// gives a listing of four zero bytes, a count of zero.
TEST(FolderScan, RootNodeRules) {
  const RootCase cases[] = {
      {"single video with an upper-case extension",
       [](const TempTree& t) {
         t.File("Movie.MKV", 5);
         return t.Path("Movie.MKV");
       },
       {{"", {"Movie.MKV", "mkv", 0, 5, "-"}}}},
      {"single file of another type",
       [](const TempTree& t) {
         t.File("notes.txt", 5);
         return t.Path("notes.txt");
       },
       {}},
      {"path that does not exist", [](const TempTree& t) { return t.Path("gone"); }, {}},
      {"empty folder",
       [](const TempTree& t) {
         t.Folder("e");
         return t.Path("e");
       },
       {}},
      {"folder of other files only",
       [](const TempTree& t) {
         t.File("o/a.txt", 1);
         t.File("o/b/c.jpg", 1);
         return t.Path("o");
       },
       {}},
      {"folder name with a dot keeps its extension",
       [](const TempTree& t) {
         t.File("Films.2024/x.mkv", 2);
         return t.Path("Films.2024");
       },
       {{"", {"Films.2024", "2024", 1, 2, "-"}}, {"x.mkv", {"x.mkv", "mkv", 0, 2, ""}}}},
      {"trailing slash",
       [](const TempTree& t) {
         t.File("d/x.mp4", 3);
         return t.Path("d/");
       },
       {{"", {"d", "", 1, 3, "-"}}, {"x.mp4", {"x.mp4", "mp4", 0, 3, ""}}}},
  };
  for (const RootCase& c : cases) {
    TempTree t;
    const std::string path = c.make(t);
    const moMemWrite listing = ScanFolderListing(path, Settings());
    if (c.expected.empty()) {
      EXPECT_EQ(listing.Data(), std::vector<uint8_t>(4, 0)) << c.label;
      continue;
    }
    const auto records = Records(listing);
    EXPECT_TRUE(WellFormed(records)) << c.label;
    // A trailing slash is dropped before keying, and no recorded path may contain "//".
    EXPECT_EQ(Views(records, path.back() == '/' ? path.substr(0, path.size() - 1) : path), c.expected) << c.label;
    for (const ListingRecord& r : records) EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;
  }
}

// Checks the exact record layout of a one-file listing: count, id, path, name, extension, the
// three times, size, folder flag, parent, then child count.
TEST(FolderScan, SingleFileListingBytes) {
  TempTree t;
  t.File("Clip.Mp4", 9);
  const std::string path = t.Path("Clip.Mp4");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const moMemWrite listing = ScanFolderListing(path, Settings());
  int64_t recorded = -1;
  // FileSizeOf gives the scanned file's size, 9, after the scan.
  ASSERT_TRUE(FileSizeOf(path, recorded));
  EXPECT_EQ(recorded, 9);

  std::string expected;
  testing::AppendU32(expected, 1);
  // The id is written in 32 bits.
  testing::AppendU32(expected, static_cast<uint32_t>(FileIdOf(path)));
  testing::AppendStr(expected, path);
  testing::AppendStr(expected, "Clip.Mp4");
  testing::AppendStr(expected, "mp4");
  testing::AppendU64(expected, st.st_atim.tv_sec);
  testing::AppendU64(expected, st.st_ctim.tv_sec);
  testing::AppendU64(expected, st.st_mtim.tv_sec);
  testing::AppendU64(expected, 9);
  testing::AppendU32(expected, 0);           // isDir
  // A root has no parent: -1 written as 0xffffffff.
  testing::AppendU32(expected, 0xffffffff);  // parent -1
  testing::AppendU64(expected, 0);           // no children
  EXPECT_EQ(std::string(listing.Data().begin(), listing.Data().end()), expected);
}

// All 2100 files are listed with the root as their parent, and the root's size is 2100 (one byte
// each). Its list of child ids, though, stops at the first 2048.
TEST(FolderScan, MoreThan2048ChildrenAllListedFirst2048Referenced) {
  TempTree t;
  constexpr int kFiles = 2100;
  for (int i = 0; i < kFiles; ++i) t.File("many/v" + std::to_string(i) + ".mkv", 1);
  const auto records = Scan(t.Path("many"));
  ASSERT_EQ(records.size(), static_cast<size_t>(kFiles + 1));
  EXPECT_TRUE(WellFormed(records));  // includes: first 2048 child ids in order
  EXPECT_EQ(records[0].childIds.size(), 2048u);
  EXPECT_EQ(records[0].size, kFiles);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].parentId, records[0].id);
}

// Rescanning keeps every id. A file added later gets the highest id plus one, and PathOfFileId
// maps that id back to its path.
TEST(FolderScan, IdsStayAcrossRescansAndNewFilesGetTheNextId) {
  TempTree t;
  t.File("a.mkv", 1);
  t.File("s/b.avi", 1);
  const auto first = Scan(t.root());
  const auto again = Scan(t.root());
  ASSERT_EQ(first.size(), 4u);
  std::map<std::string, int32_t> ids;
  int32_t highest = 0;
  for (const ListingRecord& r : first) {
    ids[r.path] = r.id;
    highest = std::max(highest, r.id);
  }
  for (const ListingRecord& r : again) EXPECT_EQ(ids.at(r.path), r.id) << r.path;

  t.File("s/new.mp4", 1);
  for (const ListingRecord& r : Scan(t.root())) {
    if (r.path == t.Path("s/new.mp4")) {
      EXPECT_EQ(r.id, highest + 1);
    } else {
      EXPECT_EQ(ids.at(r.path), r.id) << r.path;
    }
  }
  std::string path;
  ASSERT_TRUE(PathOfFileId(highest + 1, path));
  EXPECT_EQ(path, t.Path("s/new.mp4"));
}

// "locked" (mode 0) cannot be read; "noexec" (0644) lists its names, but without search permission
// its entries cannot be examined. Both folders are left out entirely, leaving only the root and
// ok.mkv.
TEST(FolderScan, UnreadableFoldersAndEntriesAreLeftOut) {
  TempTree t;
  t.File("ok.mkv", 1);
  t.File("locked/x.mkv", 1);
  t.File("noexec/y.mkv", 1);  // readable names, entries cannot be examined
  t.Mode("locked", 0);
  t.Mode("noexec", 0644);
  PermissionsEnforced enforced;
  if (!enforced.ok()) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE on this thread";
  // Skips when, even after the drop, the effective rights still allow reading the locked folder.
  if (::faccessat(AT_FDCWD, t.Path("locked").c_str(), R_OK, AT_EACCESS) == 0) {
    GTEST_SKIP() << "permissions are not enforced here";
  }
  const auto records = Scan(t.root());
  EXPECT_TRUE(WellFormed(records));
  EXPECT_EQ(Views(records, t.root()).count("ok.mkv"), 1u);
  EXPECT_EQ(records.size(), 2u);
}

// Makes `levels` nested folders named with `nameBytes` characters below
// `root` with openat/mkdirat, so the chain can outgrow PATH_MAX, and puts
// "v.mkv" into the folders whose level is listed in `withVideo`.
void DeepChain(const std::string& root, int levels, size_t nameBytes, const std::vector<int>& withVideo) {
  // Each level is made and opened relative to the previous descriptor, so no full path is ever
  // built: 30 levels of 200 bytes come to about 6030 bytes.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string name(nameBytes, 'd');
  for (int level = 1; level <= levels; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    if (std::find(withVideo.begin(), withVideo.end(), level) != withVideo.end()) {
      const int f = ::openat(fd, "v.mkv", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ::close(f);
    }
  }
  ::close(fd);
}

TEST(FolderScan, VeryLongPaths) {
  TempTree t;
  // Resource path longer than 16384 bytes: no root, empty listing.
  EXPECT_EQ(ScanFolderListing(t.root() + "/" + std::string(17000, 'x'), Settings()).Data(), std::vector<uint8_t>(4, 0));
  // A chain deeper than the system's path limit: what can be examined is
  // listed, the rest is left out.
  ASSERT_NO_FATAL_FAILURE(DeepChain(t.root(), 30, 200, {2, 30}));
  const auto records = Scan(t.root());
  ASSERT_TRUE(WellFormed(records));
  // Level 30's video is too deep to reach. Levels 1 and 2 are listed because level 2 holds v.mkv;
  // the folders between hold nothing reachable.
  ASSERT_EQ(records.size(), 4u);  // root, level 1, level 2, its v.mkv
  EXPECT_EQ(records[3].name, "v.mkv");
  // No recorded path reaches 4096 bytes.
  for (const ListingRecord& r : records) EXPECT_LT(r.path.size(), 4096u);
}

// ---- Time budget, driven by the test clock -----------------------------------

// root/l1/.../l7, every level holding f.mkv: eight folder levels.
std::string Chain(const TempTree& t) {
  // One-byte f.mkv files at the root and in l1 to l7: eight folder records and eight file records
  // when all are reached.
  std::string rel;
  t.File("f.mkv", 1);
  for (int level = 1; level < 8; ++level) {
    rel += (rel.empty() ? "" : "/") + std::string("l") + std::to_string(level);
    t.File(rel + "/f.mkv", 1);
  }
  return t.root();
}

// In Chain each folder is one level deeper, so counting folder records counts the levels walked.
int FolderLevels(const std::vector<ListingRecord>& records) {
  int folders = 0;
  for (const ListingRecord& r : records) folders += r.isDir;
  return folders;
}

// The depth limit by elapsed time: up to 3 s gives all 8 levels, over 3 s gives 5, over 6 s gives
// 4, over 12 s gives 3, and over 24 s up to 32 s gives 2. Each level adds a folder and its f.mkv,
// hence 2 records per level, and a shortened walk logs nothing.
TEST(FolderScanBudget, DepthLimitShrinksWithElapsedTime) {
  struct Case {
    int64_t elapsedUs;
    int levels;
  };
  const Case cases[] = {{0, 8},          {3'000'000, 8},  {3'000'001, 5},  {6'000'000, 5},  {6'000'001, 4},
                        {12'000'000, 4}, {12'000'001, 3}, {24'000'000, 3}, {24'000'001, 2}, {32'000'000, 2}};
  TempTree t;
  const std::string root = Chain(t);
  for (const Case& c : cases) {
    testing::FakeClock clock;
    const int64_t start = clock.now;
    HookedFileSystem fs;
    // Time jumps when the walk opens the root folder, before its first entry.
    fs.onOpen = [&](const std::string& path) {
      // Only the root is opened with a trailing slash, so the jump happens once, before any entry
      // is read.
      if (path == root + "/") clock.now = start + c.elapsedUs;
    };
    LogCapture log;
    const auto records = Scan(root, &fs);
    EXPECT_TRUE(WellFormed(records));
    EXPECT_EQ(FolderLevels(records), c.levels) << c.elapsedUs;
    EXPECT_EQ(records.size(), static_cast<size_t>(2 * c.levels)) << c.elapsedUs;
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(FolderScanBudget, PastTheBudgetBeforeAnythingIsFoundTheListingIsEmpty) {
  TempTree t;
  const std::string root = Chain(t);
  testing::FakeClock clock;
  const int64_t start = clock.now;
  HookedFileSystem fs;
  fs.onOpen = [&](const std::string& path) {
    // Just past 32 s when the root is opened: nothing found yet, so the listing is empty and one
    // line is logged.
    if (path == root + "/") clock.now = start + 32'000'001;
  };
  LogCapture log;
  EXPECT_EQ(ScanFolderListing(root, Settings(&fs)).Data(), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"BuildFileFolderResourceData stopped empty by timeout pathSize=" +
                                                  std::to_string(root.size()) + " elapsed=32000001"});
}

// Time jumps to 40 s at the lstat of a/2.mkv. That entry is still listed, then the walk stops, so
// a/3.mkv and the whole of b are missing and the stop is logged.
TEST(FolderScanBudget, PastTheBudgetMidWalkKeepsWhatWasFound) {
  TempTree t;
  t.File("5.mkv", 1);
  t.File("a/1.mkv", 1);
  t.File("a/2.mkv", 1);
  t.File("a/3.mkv", 1);
  t.File("b/4.mkv", 1);
  testing::FakeClock clock;
  const int64_t start = clock.now;
  HookedFileSystem fs;
  // Sorted names make the walk order fixed, so it is known which entries precede the jump.
  fs.sortNames = true;  // root: 5.mkv, a, b; a: 1, 2, 3
  fs.onLstat = [&](const std::string& path) {
    if (path == t.Path("a/2.mkv")) clock.now = start + 40'000'000;
  };
  LogCapture log;
  const auto records = Scan(t.root(), &fs);
  EXPECT_TRUE(WellFormed(records));
  std::vector<std::string> listed;
  for (const ListingRecord& r : records) listed.push_back(r.path);
  EXPECT_EQ(listed,
            (std::vector<std::string>{t.root(), t.Path("5.mkv"), t.Path("a"), t.Path("a/1.mkv"), t.Path("a/2.mkv")}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"BuildFileFolderResourceData stopped by timeout pathSize=" +
                                                  std::to_string(t.root().size()) + " elapsed=40000000"});
}

}  // namespace
}  // namespace morvane
