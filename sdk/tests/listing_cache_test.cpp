// Listing cache files: name, content, every check of the load, and the ids
// a loaded listing carries.
#include "listing_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "file_ids.h"
#include "md5.h"
#include "support/scan_fixture.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testing::HookedFileSystem;
using testing::ReadFileBytes;
using testing::Records;
using testing::TempTree;
using testing::WriteFileBytes;

// Returns the MD5 of the string's bytes as hex text. The extension signature and the hashed part
// of the cache file name are both checked against it.
std::string Hex(const std::string& text) { return Md5Hex(Md5Of(text.data(), text.size())); }

// The fixture builds a tree whose root holds a.mkv, directory s (with b.srt) and other.txt. It
// scans that tree with the default extensions and writes its cache into a temporary data folder
// before each test runs.
class ListingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.File("a.mkv", 3);
    tree_.File("s/b.srt", 4);
    tree_.File("other.txt", 1);
    path_ = tree_.root();
    settings_.extensions = &testing::DefaultExtensions();
    settings_.signature = ExtensionSignature(testing::DefaultExtensions());
    settings_.cachePrefix = data_.path() + "/filefolder_";
    settings_.fs = &fs_;
    listing_ = ScanFolderListing(path_, settings_);
    ASSERT_TRUE(WriteListingCache(path_, settings_, listing_));
    // Resets the counter after the scan and the write, so each test counts only the lstat calls
    // made by its own loads; a fresh load must make none.
    fs_.lstatCalls = 0;
  }

  std::string CacheFile() const {
    // The name is the prefix plus the MD5 of the folder path joined with the signature. Each
    // folder and extension list therefore gets a file of its own.
    return data_.path() + "/filefolder_" + Hex(path_ + settings_.signature) + ".ffcache";
  }
  // Offset of the stamp in the cache file: magic, version, format, path, signature.
  size_t StampOffset() const { return 12 + 8 + path_.size() + 8 + settings_.signature.size(); }

  bool Load(moMemWrite& out) { return LoadListingCache(path_, settings_, out); }

  // Writes a cache file of `records` for the fixture's folder, with a valid
  // header and stamp, so that only the records decide whether it loads.
  void StoreRecords(const std::vector<ListingRecord>& records) {
    moMemWrite stored;
    WriteListing(stored, records);
    ListingCacheHeader header;
    header.path = path_;
    header.signature = settings_.signature;
    // The stamp is taken from the folder as it stands now, so the stamp check passes.
    ASSERT_TRUE(TakeFolderStamp(fs_, path_, header.stamp));
    const auto file = EncodeListingCache(header, stored.Bytes(), static_cast<int32_t>(stored.Size()));
    WriteFileBytes(CacheFile(), std::string(file.begin(), file.end()));
  }

  // Temporary working directory that holds the cache files; settings_.cachePrefix points into it.
  testing::ScopedTempCwd data_;
  TempTree tree_;
  std::string path_;
  // settings_.fs points here, so scans, stamps and loads made through settings_ are counted in
  // lstatCalls.
  HookedFileSystem fs_;
  ScanSettings settings_;
  // Bytes of the scanned listing; loads are compared against them.
  moMemWrite listing_;
};

// The signature is the MD5 of each extension followed by ';', joined in list order. An empty list
// gives an empty signature, and ListingCachePath refuses an empty prefix.
TEST_F(ListingCacheTest, SignatureIsTheMd5OfTheJoinedList) {
  std::string joined;
  for (const std::string& e : testing::DefaultExtensions()) joined += e + ";";
  EXPECT_EQ(joined.substr(0, 16), "3gp;asf;ass;avi;");
  EXPECT_EQ(settings_.signature, Hex(joined));
  EXPECT_EQ(ExtensionSignature({}), "");
  std::string path;
  EXPECT_FALSE(ListingCachePath("", path_, settings_.signature, path));
}

// The expected file is built field by field. After the "HCFF" magic, version 1 and the format word
// come the path and the signature, each behind an 8-byte length. Then the stamp follows: ctime,
// atime, mtime and size as u64, then mode and the root's entry count as u32. Last come the listing
// length and the listing bytes. With a 20-character path and a 32-character signature, the stamp
// starts at 12+8+20+8+32 = 80.
TEST_F(ListingCacheTest, FileHoldsHeaderStampAndListing) {
  const std::string bytes = ReadFileBytes(CacheFile());
  std::string expected = "HCFF";
  testing::AppendU32(expected, 1);
  testing::AppendU32(expected, 0x00100001);
  testing::AppendStr(expected, path_);
  testing::AppendStr(expected, settings_.signature);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  testing::AppendU64(expected, st.st_ctim.tv_sec);
  testing::AppendU64(expected, st.st_atim.tv_sec);
  testing::AppendU64(expected, st.st_mtim.tv_sec);
  testing::AppendU64(expected, st.st_size);
  testing::AppendU32(expected, st.st_mode);
  testing::AppendU32(expected, 3);  // a.mkv, s, other.txt
  testing::AppendU32(expected, static_cast<uint32_t>(listing_.Size()));
  expected.append(reinterpret_cast<const char*>(listing_.Bytes()), listing_.Size());
  // atime may have moved since the scan read the folder; compare it apart.
  ASSERT_EQ(bytes.size(), expected.size());
  // atime is the second u64 of the stamp, so it occupies the 8 bytes from stamp+8. Everything
  // before and after those bytes must match exactly.
  const size_t atime = StampOffset() + 8;
  EXPECT_EQ(bytes.substr(0, atime), expected.substr(0, atime));
  EXPECT_EQ(bytes.substr(atime + 8), expected.substr(atime + 8));
  // No temporary file is left beside the cache after a successful write.
  EXPECT_FALSE(testing::FileExists(CacheFile() + ".tmp"));
}

// Zero lstat calls show that a fresh load trusts the stamp and does not walk the folder.
TEST_F(ListingCacheTest, FreshCacheIsLoadedWithoutWalking) {
  moMemWrite loaded;
  ASSERT_TRUE(Load(loaded));
  EXPECT_EQ(fs_.lstatCalls, 0);
  EXPECT_EQ(loaded.Data(), listing_.Data());  // same process: same ids
}

// A field of the stored stamp or header changed in place: which changes the
// load accepts.
TEST_F(ListingCacheTest, StoredFieldChecks) {
  struct Case {
    const char* field;
    size_t offset;  // from the start of the stamp when stamp is true
    bool stamp;
    bool accepted;
  };
  // Header offsets: magic 0, version 4, format 8. The path text starts at 20, after its 8-byte
  // length at 12. The signature text starts 8 bytes after the path ends, so the path size is added
  // at the next step. Stamp offsets: ctime 0, atime 8, mtime 16, size 24, mode 32, entry count 36.
  // Only a changed atime is still accepted.
  const Case cases[] = {
      {"atime", 8, true, true},   {"ctime", 0, true, false},           {"mtime", 16, true, false},
      {"size", 24, true, false},  {"mode", 32, true, false},           {"entry count", 36, true, false},
      {"magic", 0, false, false}, {"version", 4, false, false},        {"format", 8, false, false},
      {"path", 20, false, false}, {"signature", 20 + 8, false, false},
  };
  const std::string original = ReadFileBytes(CacheFile());
  for (const Case& c : cases) {
    // Each case edits a fresh copy of the original, so exactly one field differs from a valid
    // file.
    std::string edited = original;
    size_t at = c.stamp ? StampOffset() + c.offset : c.offset;
    if (std::string(c.field) == "signature") at += path_.size();
    // Flipping the lowest bit changes the field but keeps the file length, so each case exercises
    // only its own check.
    edited[at] = static_cast<char>(edited[at] ^ 1);
    WriteFileBytes(CacheFile(), edited);
    moMemWrite loaded;
    EXPECT_EQ(Load(loaded), c.accepted) << c.field;
    // Neither an accepted load nor a refused one walks the folder.
    EXPECT_EQ(fs_.lstatCalls, 0);
  }
}

TEST_F(ListingCacheTest, ListingLengthAndRecordChecks) {
  const std::string original = ReadFileBytes(CacheFile());
  // The entry count ends at stamp+40, so the u32 listing length sits there (44-4) and the listing
  // itself starts 4 bytes later. Its first u32 is the node count, the next is the first stored id,
  // and the one after that is the first path count.
  const size_t lengthAt = StampOffset() + 44 - 4;
  const size_t listingAt = lengthAt + 4;
  auto put32 = [](std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); };
  struct Case {
    const char* label;
    std::function<void(std::string&)> edit;
  };
  const Case cases[] = {
      {"length 0", [&](std::string& s) { put32(s, lengthAt, 0); }},
      {"length past the end", [&](std::string& s) { put32(s, lengthAt, static_cast<uint32_t>(listing_.Size() + 1)); }},
      {"length negative", [&](std::string& s) { put32(s, lengthAt, 0xffffffff); }},
      {"length 3", [&](std::string& s) { put32(s, lengthAt, 3); }},
      {"node count above the cap", [&](std::string& s) { put32(s, listingAt, 1048577); }},
      {"node count beyond the data", [&](std::string& s) { put32(s, listingAt, 5); }},
      {"stored id 0", [&](std::string& s) { put32(s, listingAt + 4, 0); }},
      {"stored id negative", [&](std::string& s) { put32(s, listingAt + 4, 0x80000000); }},
      {"path count past the end", [&](std::string& s) { put32(s, listingAt + 8, 0x7fffffff); }},
  };
  for (const Case& c : cases) {
    std::string edited = original;
    c.edit(edited);
    WriteFileBytes(CacheFile(), edited);
    moMemWrite loaded;
    EXPECT_FALSE(Load(loaded)) << c.label;
    // A refused load leaves the output empty, so a caller never sees part of a listing.
    EXPECT_EQ(loaded.Size(), 0) << c.label;
  }
}

// Every prefix from 0 bytes up to one byte short of the whole file is refused. ASSERT stops at the
// first accepted length and reports it.
TEST_F(ListingCacheTest, EveryTruncationIsRefused) {
  const std::string original = ReadFileBytes(CacheFile());
  for (size_t n = 0; n < original.size(); ++n) {
    WriteFileBytes(CacheFile(), original.substr(0, n));
    moMemWrite loaded;
    ASSERT_FALSE(Load(loaded)) << n;
  }
}

TEST_F(ListingCacheTest, RecordWithAnEmptyPathIsRefused) {
  std::vector<ListingRecord> records = Records(listing_);
  // The header and stamp stay valid, so only the cleared path of the last record can cause the
  // refusal.
  records.back().path.clear();
  StoreRecords(records);
  moMemWrite loaded;
  EXPECT_FALSE(Load(loaded));
}

TEST_F(ListingCacheTest, ChangesOnDiskInvalidateTheCache) {
  // A new entry moves the entry count (and the folder's times).
  tree_.File("c.mkv", 1);
  moMemWrite loaded;
  EXPECT_FALSE(Load(loaded));
  // The rewrite stores the old listing_, which lacks c.mkv, yet it loads: the load compares only
  // the stamp with the folder, not the listing with its contents.
  ASSERT_TRUE(WriteListingCache(path_, settings_, listing_));
  ASSERT_TRUE(Load(loaded));
  // Only the modification time moves.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_FALSE(Load(loaded));
}

TEST_F(ListingCacheTest, AStampTakenBeforeTheWalkRejectsAFolderThatChangedDuringIt) {
  FolderStamp before;
  ASSERT_TRUE(TakeListingStamp(path_, settings_, before));
  tree_.File("added-during-the-walk.mkv", 1);  // the listing of the walk misses it
  // The write stores the stamp taken before the change, not a new one. The next load finds the
  // folder differs from that stamp and refuses it, so a listing missing the new file is never
  // served.
  ASSERT_TRUE(WriteListingCache(path_, settings_, listing_, &before));
  moMemWrite loaded;
  EXPECT_FALSE(Load(loaded));
}

TEST_F(ListingCacheTest, AnotherExtensionListOrPathDoesNotMatch) {
  // Another extension list names another file...
  const std::vector<std::string> fewer = {"mkv", "srt"};
  ScanSettings other = settings_;
  other.extensions = &fewer;
  other.signature = ExtensionSignature(fewer);
  moMemWrite loaded;
  // Another signature names another file, and none exists yet.
  EXPECT_FALSE(LoadListingCache(path_, other, loaded));
  // ...and a file put under that name by hand is still refused.
  std::string otherFile;
  ASSERT_TRUE(ListingCachePath(other.cachePrefix, path_, other.signature, otherFile));
  std::filesystem::copy_file(CacheFile(), otherFile);
  // The copy has the right name, but the signature stored inside it differs from the one
  // requested.
  EXPECT_FALSE(LoadListingCache(path_, other, loaded));
  // A cache file of one folder copied to the name of another.
  tree_.File("twin/x.mkv", 1);
  const std::string twin = tree_.Path("twin");
  std::string twinFile;
  ASSERT_TRUE(ListingCachePath(settings_.cachePrefix, twin, settings_.signature, twinFile));
  std::filesystem::copy_file(CacheFile(), twinFile);
  // The stored path names the fixture's folder, not twin, so the copy is refused.
  EXPECT_FALSE(LoadListingCache(twin, settings_, loaded));
}

TEST_F(ListingCacheTest, IdsAreRemappedToThisProcess) {
  // As if another process wrote it: stored ids 900001.., a child id that is
  // not among the nodes, and a parent that is not among them.
  std::vector<ListingRecord> records = Records(listing_);
  std::map<int32_t, int32_t> foreign;
  // Gives every scanned id a foreign one in record order: 900001, 900002, and so on.
  for (size_t i = 0; i < records.size(); ++i) foreign[records[i].id] = 900001 + static_cast<int32_t>(i);
  for (ListingRecord& r : records) {
    r.id = foreign[r.id];
    // Only positive parents are mapped; a root's parent keeps its stored value.
    if (r.parentId > 0) r.parentId = foreign[r.parentId];
    for (int32_t& c : r.childIds) c = foreign[c];
  }
  records[0].childIds.push_back(777);
  records.back().parentId = 555;
  StoreRecords(records);

  moMemWrite loaded;
  // On load, each stored path gets the id this process holds for it. The unknown child 777 is
  // dropped, and the parent 555, which matches no node, becomes -1.
  ASSERT_TRUE(Load(loaded));
  const auto got = Records(loaded);
  const auto scanned = Records(listing_);
  ASSERT_EQ(got.size(), scanned.size());
  // Stops before the last record, whose parent was changed on purpose and is checked just below.
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].id, scanned[i].id);
    EXPECT_EQ(got[i].parentId, scanned[i].parentId);
    EXPECT_EQ(got[i].childIds, scanned[i].childIds);  // 777 dropped
  }
  EXPECT_EQ(got.back().id, scanned.back().id);
  EXPECT_EQ(got.back().parentId, -1);
  int64_t size = 0;
  ASSERT_TRUE(FileSizeOf(tree_.Path("s/b.srt"), size));
  EXPECT_EQ(size, 4);
}

TEST_F(ListingCacheTest, NewPathsInACacheGetNewIds) {
  // A listing naming a path this process has never seen gives it the next id.
  ListingRecord only;
  only.id = 42;
  only.path = tree_.Path("a.mkv") + ".renamed-elsewhere";
  only.name = "x.mkv";
  only.ext = "mkv";
  // The stored id 42 is not kept; the load assigns ids from the path alone.
  StoreRecords({only});
  // The probe path has never been seen, so this call takes a new id. The record's path, also new,
  // must receive the one after it.
  const int32_t before = FileIdOf(tree_.Path("a.mkv") + ".probe");
  moMemWrite loaded;
  ASSERT_TRUE(Load(loaded));
  EXPECT_EQ(Records(loaded).at(0).id, before + 1);
}

TEST_F(ListingCacheTest, NoCacheForAPathThatCannotBeStamped) {
  const std::string missing = tree_.Path("gone");
  // A missing folder cannot be stamped, so the write fails and no file appears under the name that
  // folder would have.
  EXPECT_FALSE(WriteListingCache(missing, settings_, ScanFolderListing(missing, settings_)));
  std::string file;
  ASSERT_TRUE(ListingCachePath(settings_.cachePrefix, missing, settings_.signature, file));
  EXPECT_FALSE(testing::FileExists(file));
  moMemWrite empty;
  // An empty listing is refused even for a folder that can be stamped.
  EXPECT_FALSE(WriteListingCache(path_, settings_, empty));
}

}  // namespace
}  // namespace morvane
