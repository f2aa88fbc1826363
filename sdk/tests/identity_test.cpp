/*
 * Tests the server identity kept in the data folder: a 16-byte UUID file and a 32-byte server ID
 * file, whose first 16 bytes are the zero-padded ID and whose last 16 are an MD5 over the UUID
 * followed by that ID field. Every test starts with a zeroed UUID and ID buffer, a cleared valid
 * flag and an empty published ID, with log lines captured. It then calls LoadOrCreateIdentity,
 * SaveServerID, GetServerID or ResetLocalServerIdentityAfterErrorServerID and checks both the
 * files and the globals. The reset tests install a fixed UUID generator so the regenerated UUID is
 * known in advance.
 */
#include "identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "data_folder.h"
#include "morvane/morvane.h"
#include "settings.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using testing::FileExists;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// Filled through SetLogOut so tests can check the last message logged; SetUp empties it.
std::vector<std::string> g_logLines;
void CaptureLog(const std::string& line) { g_logLines.push_back(line); }

// Fresh identity state in a fresh data folder for every test.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(g_ucServerUuid, 0, sizeof g_ucServerUuid);
    std::memset(g_cUdpServerID, 0, sizeof g_cUdpServerID);
    g_bServerIdValid = false;
    // Publishes the zeroed buffer, so GetServerID reports an empty ID until a valid file is
    // loaded.
    PublishServerID();
    // dir_ is constructed before SetUp runs, so the paths are read after the working directory has
    // moved into the fresh temporary folder.
    g_dataPaths = ReadDataPaths();
    g_logLines.clear();
    SetLogOut(CaptureLog);
  }
  void TearDown() override {
    // Restores the default log output and UUID generator so later tests see neither the capture
    // nor a fixed UUID.
    SetLogOut(nullptr);
    SetUuidGeneratorForTesting(nullptr);
  }

  // A 32-byte svrid.ipdata for `id` bound to `uuid`.
  static std::string ServerIdFile(const std::string& id, const uint8_t* uuid) {
    char field[16] = {};
    // IDs longer than 16 bytes are cut. "ABC123" becomes six letters followed by ten zero bytes.
    std::memcpy(field, id.data(), std::min<size_t>(id.size(), 16));
    uint8_t block[32] = {};
    std::memcpy(block, uuid, 16);
    std::memcpy(block + 16, field, 16);
    // The check binds the ID to one UUID: the same ID under another UUID gives a different digest.
    const Md5Digest check = Md5Of(block, 32);
    return std::string(field, 16) + std::string(reinterpret_cast<const char*>(check.data()), 16);
  }

  static std::string ConfirmedId() {
    char buf[16] = {};
    // GetServerID returns the 16 bytes a buffer needs; the string stops at the first zero, so an
    // unset ID reads as "".
    EXPECT_EQ(GetServerID(buf, 16), 16);
    return std::string(buf, strnlen(buf, 16));
  }

  testing::ScopedTempCwd dir_;
};

TEST_F(IdentityTest, MissingUuidFileCreatesOneAndDropsServerId) {
  // A server ID file with no UUID file beside it is dropped once the new UUID is made.
  WriteFileBytes("svrid.ipdata", std::string(32, 'x'));
  // FileSizeOrMinusOne passes -1 for a missing file, which the loader treats as "create a UUID".
  LoadOrCreateIdentity(FileSizeOrMinusOne(g_dataPaths.uuid));
  const std::string uuid = ReadFileBytes("uuid.ipdata");
  ASSERT_EQ(uuid.size(), 16u);
  EXPECT_EQ(std::memcmp(uuid.data(), g_ucServerUuid, 16), 0);
  EXPECT_NE(uuid, std::string(16, '\0'));
  EXPECT_FALSE(FileExists("svrid.ipdata"));
}

TEST_F(IdentityTest, UuidFileOfWrongSizeIsReplaced) {
  // Sizes around 16, plus 0 and the 32 of an ID file; each makes the loader write a fresh 16-byte
  // UUID.
  for (const size_t size : {0, 1, 15, 17, 32}) {
    WriteFileBytes("uuid.ipdata", std::string(size, 'u'));
    WriteFileBytes("svrid.ipdata", std::string(32, 'x'));
    LoadOrCreateIdentity(FileSizeOrMinusOne(g_dataPaths.uuid));
    EXPECT_EQ(ReadFileBytes("uuid.ipdata").size(), 16u) << size;
    EXPECT_FALSE(FileExists("svrid.ipdata")) << size;
  }
}

TEST_F(IdentityTest, ValidServerIdIsLoadedAndPublished) {
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  WriteFileBytes("uuid.ipdata", std::string(reinterpret_cast<const char*>(uuid), 16));
  WriteFileBytes("svrid.ipdata", ServerIdFile("ABC123", uuid));
  // The counter rises by one each time a confirmed ID is published.
  const uint64_t counter = g_confirmedServerIdCounter.load();
  LoadOrCreateIdentity(16);
  EXPECT_TRUE(g_bServerIdValid);
  EXPECT_EQ(ConfirmedId(), "ABC123");
  EXPECT_EQ(g_confirmedServerIdCounter.load(), counter + 1);
  EXPECT_TRUE(FileExists("svrid.ipdata"));
}

TEST_F(IdentityTest, ForgedOrInvalidServerIdFilesAreIgnoredNotDeleted) {
  const uint8_t uuid[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t other[16] = {7};
  // Sixteen characters fill the field completely, leaving no zero byte to end the ID.
  std::string sixteen = ServerIdFile("0123456789ABCDEF", uuid);  // no zero byte in the ID field
  const std::string cases[] = {
      ServerIdFile("ABC123", other),               // check value of another UUID
      ServerIdFile("ABC", uuid),                   // too short
      sixteen,                                     // no terminator
      ServerIdFile("ABC123", uuid).substr(0, 31),  // wrong size
  };
  for (const std::string& file : cases) {
    // Calls SetUp again to reset the globals between cases; the files are overwritten in the same
    // folder.
    SetUp();
    WriteFileBytes("uuid.ipdata", std::string(reinterpret_cast<const char*>(uuid), 16));
    WriteFileBytes("svrid.ipdata", file);
    LoadOrCreateIdentity(16);
    EXPECT_FALSE(g_bServerIdValid);
    EXPECT_EQ(ConfirmedId(), "");
    // A rejected file stays on disk; in these tests only a replaced UUID removes it.
    EXPECT_TRUE(FileExists("svrid.ipdata"));
  }
}

TEST_F(IdentityTest, SaveWritesTheBoundFile) {
  LoadOrCreateIdentity(-1);
  // Copies six bytes so the terminator comes along.
  std::memcpy(g_cUdpServerID, "SRV42", 6);
  g_bServerIdValid = true;
  ASSERT_TRUE(SaveServerID());
  EXPECT_EQ(ReadFileBytes("svrid.ipdata"), ServerIdFile("SRV42", g_ucServerUuid));
}

TEST_F(IdentityTest, GetServerIdBufferRule) {
  std::memcpy(g_cUdpServerID, "ID1234", 7);
  PublishServerID();
  char small[15];
  std::memset(small, '#', sizeof small);
  // A 15-byte buffer is too small: the call still reports 16 and leaves every '#' untouched.
  EXPECT_EQ(GetServerID(small, 15), 16);
  EXPECT_EQ(std::string(small, 15), std::string(15, '#'));
  EXPECT_EQ(GetServerID(nullptr, 100), 16);
  EXPECT_EQ(ConfirmedId(), "ID1234");
}

uint8_t g_nextUuid[16];
// Generator installed through SetUuidGeneratorForTesting; it hands out whatever g_nextUuid holds.
void FixedUuid(uint8_t out[16]) { std::memcpy(out, g_nextUuid, 16); }

class ResetTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    const uint8_t uuid[16] = {0xaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    WriteFileBytes("uuid.ipdata", std::string(reinterpret_cast<const char*>(uuid), 16));
    WriteFileBytes("svrid.ipdata", ServerIdFile("OLDID1", uuid));
    LoadOrCreateIdentity(16);
    ASSERT_TRUE(g_bServerIdValid);
    std::memcpy(uuid_, uuid, 16);
  }
  uint8_t uuid_[16];
};

TEST_F(ResetTest, MatchingRejectionRegeneratesIdentity) {
  std::memset(g_nextUuid, 0x5c, 16);
  SetUuidGeneratorForTesting(FixedUuid);
  // The reset must bump the settings version and the confirmed-ID counter once each.
  const uint64_t settings = g_settingsVersion.load();
  const uint64_t counter = g_confirmedServerIdCounter.load();
  ASSERT_TRUE(ResetLocalServerIdentityAfterErrorServerID(uuid_, "OLDID1"));
  EXPECT_EQ(ReadFileBytes("uuid.ipdata"), std::string(16, '\x5c'));
  EXPECT_FALSE(FileExists("svrid.ipdata"));
  EXPECT_FALSE(g_bServerIdValid);
  EXPECT_EQ(ConfirmedId(), "");
  EXPECT_EQ(g_confirmedServerIdCounter.load(), counter + 1);
  EXPECT_EQ(g_settingsVersion.load(), settings + 1);
  ASSERT_FALSE(g_logLines.empty());
  EXPECT_EQ(g_logLines.back(),
            "ResetLocalServerIdentityAfterErrorServerID regenerated UUID and cleared ServerID=OLDID1");
}

TEST_F(ResetTest, OtherIdOrUuidChangesNothing) {
  uint8_t otherUuid[16];
  std::memcpy(otherUuid, uuid_, 16);
  otherUuid[0] ^= 1;
  // A reset happens only when both the rejected UUID and the rejected ID match the current ones;
  // null never matches.
  EXPECT_FALSE(ResetLocalServerIdentityAfterErrorServerID(uuid_, "OTHER1"));
  EXPECT_FALSE(ResetLocalServerIdentityAfterErrorServerID(otherUuid, "OLDID1"));
  EXPECT_FALSE(ResetLocalServerIdentityAfterErrorServerID(nullptr, "OLDID1"));
  EXPECT_TRUE(g_bServerIdValid);
  EXPECT_EQ(ConfirmedId(), "OLDID1");
  EXPECT_TRUE(FileExists("svrid.ipdata"));
}

TEST_F(ResetTest, UnusableNewUuidIsRefused) {
  // The fill value only selects the case: an all-zero UUID, or the current UUID again. Both are
  // refused and the old identity stays valid.
  for (const uint8_t fill : {uint8_t{0}, uint8_t{0xff}}) {
    if (fill == 0) {
      std::memset(g_nextUuid, 0, 16);
    } else {
      std::memcpy(g_nextUuid, uuid_, 16);  // the same UUID again
    }
    SetUuidGeneratorForTesting(FixedUuid);
    EXPECT_FALSE(ResetLocalServerIdentityAfterErrorServerID(uuid_, "OLDID1"));
    EXPECT_EQ(g_logLines.back(), "ResetLocalServerIdentityAfterErrorServerID failed to generate UUID");
    EXPECT_TRUE(g_bServerIdValid);
  }
}

}  // namespace
}  // namespace morvane
