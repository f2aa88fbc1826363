#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "data_folder.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

// The SDK's files live in the working directory as it is when the SDK
// starts. When that folder cannot be read (here: it was removed after the
// process entered it) the folder text is empty and the files land at the
// root, rather than failing the start.
TEST(DataFolder, UnreadableWorkingDirectoryPutsTheFilesAtTheRoot) {
  testing::ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("gone", 0700), 0);
  ASSERT_EQ(::chdir("gone"), 0);
  ASSERT_EQ(::rmdir(cwd.File("gone").c_str()), 0);
  const DataPaths gone = ReadDataPaths();
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);

  EXPECT_EQ(gone.folder, "");
  EXPECT_EQ(gone.uuid, "/uuid.ipdata");
  EXPECT_EQ(gone.serverId, "/svrid.ipdata");
  EXPECT_EQ(gone.fileFolderPrefix, "/filefolder_");

  const DataPaths readable = ReadDataPaths();
  EXPECT_EQ(readable.folder, cwd.path());
  EXPECT_EQ(readable.domain4, cwd.File("domain4.ipdata"));
}

}  // namespace
}  // namespace morvane
