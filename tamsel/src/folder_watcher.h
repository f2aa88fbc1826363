// Shares that refresh themselves: FolderWatcher follows every shared folder
// and asks the link engine to refresh a share once its files have changed,
// so new or removed videos reach headsets without the owner's click.
//
// DESIGN
// - One thread of its own owns everything below; nothing is shared with
//   other threads but the stop eventfd. It reads the store's resource list
//   (again whenever its version moves, checked every `resync_interval`)
//   and calls the engine's refresh_resource; neither holds a lock across
//   the call.
// - Notifications: every folder of a share gets an inotify watch (not
//   following symbolic links; folders created later get theirs as they
//   appear). Any change marks the share; a share unchanged for `quiet`
//   after its last change is refreshed once ("files changed").
// - Polling: where notifications cannot work (a network or FUSE file
//   system, detected by statfs, or once the process holds `max_watches`
//   watches) or are switched off (kPoll), the share is checked every
//   `poll_interval` by a stamp of its tree (folder paths, their
//   modification times and entry counts) and refreshed when the stamp
//   moves ("tree stamp changed"). A share whose folder is missing is
//   polled too, and refreshed when it appears.
// - The first time the watch limit is reached one WARN says so; each
//   automatic refresh is one INFO line naming the resource and the reason.
// - Time comes from the injected clock; the intervals from the settings, so
//   tests run with short ones.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app_link/engine.h"
#include "app_storage/storage.h"
#include "tamsel/config.h"

namespace tamsel {

struct AutoRefreshSettings {
  AutoRefresh mode = AutoRefresh::kNotify;  // kNotify falls back to polling where needed
  std::chrono::milliseconds quiet{5000};
  std::chrono::milliseconds poll_interval = kDefaultAutoRefreshPollInterval;
  std::chrono::milliseconds resync_interval{2000};
  // Below the usual per-user inotify limit (8192 on older kernels), which
  // other programs of the same user share.
  std::size_t max_watches = 4096;
};

class FolderWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread at once; `settings.mode` must not be kOff.
  FolderWatcher(AutoRefreshSettings settings, app_storage::AppStorage storage, app_link::LinkEngine engine,
                std::function<Clock::time_point()> clock = {});
  ~FolderWatcher();  // stop()
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Ends the thread and waits for it (a refresh under way finishes first).
  // Idempotent; not to be called from several threads at once.
  void stop();

  // Whether the shares of the store's current resource list have all been
  // taken up (watched or polled). Any thread.
  bool caught_up() const { return taken_up_version_.load() == storage_.resources_version(); }

 private:
  struct Share {
    std::uint64_t id = 0;
    std::int32_t link_id = 0;
    std::filesystem::path root;
    bool polling = false;
    std::optional<std::uint64_t> stamp;  // polling: the last stamp seen
    Clock::time_point next_poll{};
    std::optional<Clock::time_point> due;  // notifications: end of the quiet period
  };
  struct Watch {
    std::filesystem::path path;
    std::set<std::uint64_t> shares;  // one folder may belong to nested shares
  };

  void run();
  void resync(Clock::time_point now);
  void start_share(Share& share, Clock::time_point now);
  void poll_instead(Share& share, Clock::time_point now, const std::string& why);
  // Watches `folder` and every folder below it for `share`; false once the
  // watch limit is reached.
  bool watch_tree(Share& share, const std::filesystem::path& folder);
  bool watch_folder(std::uint64_t share, const std::filesystem::path& folder);
  void unwatch(std::uint64_t share);
  void read_events(Clock::time_point now);
  void refresh(const Share& share, const char* reason);
  Clock::time_point next_wake(Clock::time_point now) const;

  // Constant after construction.
  const AutoRefreshSettings settings_;
  const app_storage::AppStorage storage_;
  const app_link::LinkEngine engine_;
  const std::function<Clock::time_point()> clock_;
  int inotify_fd_ = -1;  // -1 when notifications are off or unavailable
  int stop_fd_ = -1;     // eventfd: written by stop()

  // The watcher thread's own.
  std::optional<std::uint64_t> seen_version_;
  Clock::time_point next_resync_{};
  std::map<std::uint64_t, Share> shares_;  // by resource id
  std::map<int, Watch> watches_;           // by watch descriptor
  bool limit_reported_ = false;

  // Written by the watcher thread after each resync; read by caught_up().
  std::atomic<std::uint64_t> taken_up_version_{UINT64_MAX};

  std::thread thread_;  // last: starts once everything above is ready
};

// How many folders the server watches at most: half the user's inotify
// limit (/proc/sys/fs/inotify/max_user_watches; other programs of the same
// user share it), at most 16384 (each watch costs the kernel about 1 KiB),
// 4096 when the limit cannot be read.
std::size_t default_watch_limit();

// Whether the file system of `path` cannot deliver change notifications for
// changes made elsewhere (NFS, SMB/CIFS, FUSE, 9p and the like).
bool notifications_unreliable(const std::filesystem::path& path);

// A cheap stamp of the tree under `root`: it moves when a folder or file is
// added, removed or renamed anywhere below; 0 when `root` is no folder.
std::uint64_t tree_stamp(const std::filesystem::path& root);

}  // namespace tamsel
