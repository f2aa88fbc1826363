/*
 * Checks WriteFileAtomic. It writes through a path.tmp file that is renamed into place, and it
 * replaces an existing file. It accepts a null buffer only with size 0 and turns backslashes into
 * slashes. On refusal or failure it keeps the previous file and leaves no temporary behind.
 */
#include "atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace morvane {
namespace {

using testing::FileExists;
using testing::ReadFileBytes;

TEST(WriteFileAtomic, WritesAndReplaces) {
  testing::ScopedTempCwd dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("f"), "one", 3));
  ASSERT_TRUE(WriteFileAtomic(dir.File("f"), "second", 6));
  EXPECT_EQ(ReadFileBytes(dir.File("f")), "second");
  EXPECT_FALSE(FileExists(dir.File("f.tmp")));
}

TEST(WriteFileAtomic, EmptyBufferMakesEmptyFile) {
  testing::ScopedTempCwd dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("empty"), nullptr, 0));
  EXPECT_TRUE(FileExists(dir.File("empty")));
  EXPECT_EQ(FileSizeOrMinusOne(dir.File("empty")), 0);
}

TEST(WriteFileAtomic, BackslashesAreSlashes) {
  testing::ScopedTempCwd dir;
  ::mkdir("sub", 0700);
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "\\sub\\g", "x", 1));
  EXPECT_EQ(ReadFileBytes(dir.File("sub/g")), "x");
}

TEST(WriteFileAtomic, RefusalsAndFailuresKeepThePreviousFile) {
  testing::ScopedTempCwd dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("keep"), "old", 3));
  EXPECT_FALSE(WriteFileAtomic("", "x", 1));
  // A null buffer with a non-zero size is refused like an empty path, and neither touches the old
  // file.
  EXPECT_FALSE(WriteFileAtomic(dir.File("keep"), nullptr, 3));
  EXPECT_EQ(ReadFileBytes(dir.File("keep")), "old");
  // Missing folder: the temporary file cannot be opened.
  EXPECT_FALSE(WriteFileAtomic(dir.File("nofolder/x"), "x", 1));
  // Renaming a file over a non-empty folder fails; the temporary file goes.
  ::mkdir("adir", 0700);
  ASSERT_TRUE(WriteFileAtomic(dir.File("adir/inner"), "i", 1));
  // adir holds inner, so renaming adir.tmp over it fails.
  EXPECT_FALSE(WriteFileAtomic(dir.File("adir"), "x", 1));
  EXPECT_FALSE(FileExists(dir.File("adir.tmp")));
}

TEST(WriteFileAtomic, StaleTemporaryIsReplaced) {
  testing::ScopedTempCwd dir;
  testing::WriteFileBytes(dir.File("f.tmp"), "garbage-from-a-crash");
  // A leftover f.tmp from an earlier run does not block the write.
  ASSERT_TRUE(WriteFileAtomic(dir.File("f"), "ok", 2));
  EXPECT_EQ(ReadFileBytes(dir.File("f")), "ok");
}

}  // namespace
}  // namespace morvane
