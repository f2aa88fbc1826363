// Writes into a folder whose file system refuses to sync directories, on a
// real FUSE mount (fsync_refusing_fs) over a temporary folder: the rename has
// put the new file in place, so the write succeeded whatever the folder sync
// answers afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "app_core/log.h"
#include "app_storage/storage.h"
#include "temp_folder.h"

// Passed to posix_spawn so that the helper inherits the test's environment.
extern char** environ;

namespace app_storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every event of the process, kept for the assertions.
class Recorder : public app_core::log::Subscriber {
 public:
  // Accepting every level and target makes app_storage's INFO events reach on_event whatever the
  // logging configuration is.
  bool enabled(app_core::log::Level, std::string_view) const override { return true; }
  // Builds "LEVEL target message name=value ..." lines; the tests' expected strings must match
  // this format exactly.
  void on_event(const app_core::log::Event& event) override {
    std::string line(app_core::log::level_name(event.level));
    line.append(" ").append(event.target).append(" ").append(event.message);
    for (const auto& field : event.fields) line.append(" ").append(field.name).append("=").append(field.value);
    // Only the append needs the lock; the line is formatted beforehand because events can arrive
    // from any thread.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns the lines and empties the store, so each call sees only the events logged since the
  // previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

// A function-local static installs the subscriber once per process, on first use; every later call
// returns that same recorder.
std::shared_ptr<Recorder> recorder() {
  static const auto installed = [] {
    auto r = std::make_shared<Recorder>();
    app_core::log::set_subscriber(r);
    return r;
  }();
  return installed;
}

// Tests read the backing folder directly, bypassing the mount, to check that the bytes really
// reached the underlying files.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives 0 when stat fails.
dev_t device_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

// fsync_refusing_fs mounted on `mount`, mirroring `backing`.
class RefusingMount {
 public:
  // The helper's path comes from the FSYNC_REFUSING_FS macro; if the spawn fails, pid_ stays -1
  // and mounted_ false, so the test's assertion reports it.
  RefusingMount(const fs::path& backing, const fs::path& mount, const char* error) : mount_(mount) {
    const std::string program = FSYNC_REFUSING_FS;
    std::vector<std::string> args{program, error, backing.string(), mount.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Once FUSE has mounted, stat on the mount point reports the FUSE device, which differs from
    // the parent's; this is polled every 10ms for up to 20s.
    const dev_t parent = device_of(mount.parent_path());
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (device_of(mount) != parent) {
        mounted_ = true;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // MNT_DETACH unmounts lazily even while files are open; the helper then gets up to 10s to exit
  // before it is killed and reaped.
  ~RefusingMount() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    if (pid_ < 0) return;
    // Unmounting ends the file system's loop; a helper that did not mount
    // (or hangs) is stopped.
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path mount_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

class RefusedFolderSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a readable and writable /dev/fuse no mount is possible, so the test is skipped
    // instead of failed.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse on this machine";
    // Drops events logged by earlier tests, so later take() calls see only this test's lines.
    recorder()->take();
  }

  testing::TempFolder folder_{"app_storage_fuse"};
  // Initialised after folder_ because it is declared after it.
  fs::path root_ = folder_.path();
};

// Each case uses its own mount folder, so the process-wide set of unsynced folders does not hide
// the second case's INFO line.
TEST_F(RefusedFolderSyncTest, WritesSucceedAndTheRefusalIsLoggedOncePerFolder) {
  struct Case {
    const char* error;
    const char* text;
  } cases[] = {{"EINVAL", "Invalid argument (os error 22)"}, {"ENOTSUP", "Operation not supported (os error 95)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const fs::path backing = root_ / "backing" / c.error;
    const fs::path mount = root_ / "mount" / c.error;
    fs::create_directories(backing);
    fs::create_directories(mount);
    RefusingMount mounted(backing, mount, c.error);
    ASSERT_TRUE(mounted.mounted()) << "fsync_refusing_fs did not mount " << mount;
    // The refusal is real: the file system answers a directory sync this way.
    {
      // Checks the helper directly before involving app_storage, so a failure here points at the
      // mount, not at the storage code.
      const int dir = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dir, 0);
      EXPECT_NE(::fsync(dir), 0);
      EXPECT_EQ(app_core::os_error_text(errno), c.text);
      ::close(dir);
    }

    // Three adds and one settings update make four replaced files, all in the one folder `mount`.
    auto store = AppStorage::connect(mount);
    ASSERT_TRUE(store.ok()) << store.error().full_chain();
    for (int i = 0; i < 3; ++i) {
      auto added = store->add_resource(app_core::ResourceKind::Url, "http://h/" + std::to_string(i), {}, {}, {});
      ASSERT_TRUE(added.ok()) << added.error().full_chain();
    }
    auto updated = store->update_settings(AppSettings{"Den", "pw", false, false});
    ASSERT_TRUE(updated.ok()) << updated.error().full_chain();

    // Compares the backing file with the serialised in-memory list, which is what the last write
    // must have left there.
    EXPECT_EQ(read_bytes(backing / "resources.json"),
              app_core::to_pretty_text(to_json(store->list_resources())).value());
    EXPECT_EQ(read_bytes(backing / "settings.json"), app_core::to_pretty_text(to_json(*updated)).value());
    // A leftover .tmp would mean the rename did not complete.
    EXPECT_FALSE(fs::exists(backing / "resources.json.tmp"));
    // A reopened store reads back what was written.
    auto reopened = AppStorage::connect(mount);
    ASSERT_TRUE(reopened.ok()) << reopened.error().full_chain();
    EXPECT_EQ(reopened->list_resources(), store->list_resources());

    // Exactly one line in total: both files sit in the same folder, so only the first refused sync
    // is logged.
    EXPECT_EQ(recorder()->take(),
              std::vector<std::string>{"INFO app_storage the file system does not sync folders; writes there rely on "
                                       "the rename alone folder=" +
                                       mount.string() + " error=" + c.text});
  }
}

// EIO is not one of the refusals sync_folder treats as unsupported, so each write logs a warning,
// yet each write still succeeds.
TEST_F(RefusedFolderSyncTest, AnyOtherFolderSyncFailureAfterTheRenameIsAWarningNotAFailedWrite) {
  const fs::path backing = root_ / "backing" / "eio";
  const fs::path mount = root_ / "mount" / "eio";
  fs::create_directories(backing);
  fs::create_directories(mount);
  RefusingMount mounted(backing, mount, "EIO");
  ASSERT_TRUE(mounted.mounted()) << "fsync_refusing_fs did not mount " << mount;

  auto store = AppStorage::connect(mount);
  ASSERT_TRUE(store.ok()) << store.error().full_chain();
  for (int i = 0; i < 2; ++i) {
    auto added = store->add_resource(app_core::ResourceKind::Url, "http://h/" + std::to_string(i), {}, {}, {});
    ASSERT_TRUE(added.ok()) << added.error().full_chain();
  }
  EXPECT_EQ(read_bytes(backing / "resources.json"), app_core::to_pretty_text(to_json(store->list_resources())).value());
  const std::string warning =
      "WARN app_storage folder sync failed after the file was replaced; the new content is in "
      "place but may not survive a power loss path=" +
      (mount / "resources.json").string() + " error=Input/output error (os error 5)";
  // Warnings are not deduplicated per folder, so two adds give two identical lines.
  EXPECT_EQ(recorder()->take(), (std::vector<std::string>{warning, warning}));
}

}  // namespace
}  // namespace app_storage
