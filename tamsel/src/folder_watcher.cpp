/*
 * Keeps shared folder listings current by asking the link engine to refresh a resource once its
 * folder tree has changed. The worker thread started by the constructor periodically reconciles
 * the watched shares with the store's resource list. It watches each share's folders with inotify,
 * and falls back to polling a hash of the folders when notifications are off, unavailable,
 * unsuited to the file system, or over the watch limit. An event only sets a due time one quiet
 * period ahead, so a burst of changes gives one refresh. stop() ends the thread through an eventfd
 * that wakes its poll.
 */
#include "folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include <boost/container_hash/hash.hpp>

#include "app_core/log.h"
#include "app_core/text.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTarget = "tamsel::auto_refresh";

// What changes a listing: entries appearing, going or being renamed, and a
// file written (its size). The share's own folder going away is seen as
// IN_DELETE_SELF / IN_MOVE_SELF.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// statfs magic numbers of file systems whose changes may come from other
// machines or from a user-space daemon, which inotify never hears of.
constexpr long kRemoteMagics[] = {
    0x6969,                         // NFS
    0x517B,                         // SMB
    static_cast<long>(0xFF534D42),  // CIFS
    static_cast<long>(0xFE534D42),  // SMB2
    0x65735546,                     // FUSE (sshfs, rclone, mergerfs, ...)
    0x01021997,                     // 9p (WSL, virtual machine shares)
    0x73757245,                     // Coda
    0x5346414F,                     // AFS
    0x00C36400,                     // Ceph
    0x47504653,                     // GPFS
    0x0BD00BD0,                     // Lustre
    0x7461636f,                     // OCFS2
    0x01161970,                     // GFS2
    0x786f4256,                     // VirtualBox shared folders
};

std::string seconds_text(std::chrono::milliseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

// The limit is half the system's per-user limit, clamped to 1..16384, so 8192 gives 4096 and 65536
// gives 16384. An unreadable value, or one below 2, gives 4096.
std::size_t default_watch_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::size_t system = 0;
  if (!(in >> system) || system < 2) return 4096;
  return std::clamp<std::size_t>(system / 2, 1, 16384);
}

// If statfs fails, the file system is treated as reliable.
bool notifications_unreliable(const fs::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  const long magic = static_cast<long>(info.f_type);
  return std::find(std::begin(kRemoteMagics), std::end(kRemoteMagics), magic) != std::end(kRemoteMagics);
}

// The stamp hashes each folder's path, modification time and link count, then the folder and entry
// counts. 0 is kept for "not a folder", so a hash that comes out as 0 is returned as 1.
std::uint64_t tree_stamp(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return 0;
  std::size_t stamp = 1;
  std::uint64_t folders = 0;
  std::uint64_t entries = 0;
  auto add_folder = [&](const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return;
    boost::hash_combine(stamp, folder.native());
    boost::hash_combine(stamp, info.st_mtim.tv_sec);
    boost::hash_combine(stamp, info.st_mtim.tv_nsec);
    boost::hash_combine(stamp, info.st_nlink);
    ++folders;
  };
  add_folder(root);
  // Folders without permission are skipped. Any other error ends the walk, and the stamp then
  // covers only what was seen.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    ++entries;
    // A symlink to a folder counts as an entry but is neither hashed nor descended into.
    if (it->is_directory(error) && !it->is_symlink(error)) add_folder(it->path());
  }
  boost::hash_combine(stamp, folders);
  boost::hash_combine(stamp, entries);
  return stamp == 0 ? 1 : static_cast<std::uint64_t>(stamp);
}

FolderWatcher::FolderWatcher(AutoRefreshSettings settings, app_storage::AppStorage storage, app_link::LinkEngine engine,
                             std::function<Clock::time_point()> clock)
    : settings_(settings),
      storage_(std::move(storage)),
      engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : [] { return Clock::now(); }) {
  // stop() writes to this eventfd, which makes it readable and ends run().
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (settings_.mode == AutoRefresh::kNotify) {
    inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // inotify_fd_ stays negative on failure, and start_share then makes every share poll.
    if (inotify_fd_ < 0) {
      LOG_WARN(kTarget, "folder change notifications unavailable: " + app_core::os_error_text(errno) +
                            "; shared folders are checked every " + seconds_text(settings_.poll_interval) + " s");
    }
  }
  // The thread starts last, once both descriptors it polls are set.
  thread_ = std::thread([this] { run(); });
}

FolderWatcher::~FolderWatcher() {
  // stop() joins first, so the thread never polls a descriptor after it is closed.
  stop();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void FolderWatcher::stop() {
  // After the first join the thread is no longer joinable, so a second call does nothing.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

void FolderWatcher::run() {
  for (;;) {
    auto now = clock_();
    if (now >= next_resync_) {
      resync(now);
      next_resync_ = now + settings_.resync_interval;
    }
    for (auto& [id, share] : shares_) {
      // due is set by events to the time plus the quiet period. The share is refreshed once that
      // time has passed, and due is cleared.
      if (share.due && *share.due <= now) {
        share.due.reset();
        refresh(share, "files changed");
      }
      if (share.polling && share.next_poll <= now) {
        const std::uint64_t stamp = tree_stamp(share.root);
        // A refresh happens only when an earlier stamp exists and differs from the new one.
        if (share.stamp && *share.stamp != stamp) refresh(share, "tree stamp changed");
        share.stamp = stamp;
        // The next poll is measured from after the hash walk, so a slow walk does not cause polls
        // to pile up.
        share.next_poll = clock_() + settings_.poll_interval;
      }
    }

    now = clock_();
    // Rounding up keeps a 2.3 ms wait from becoming 2 ms and waking early. A due time in the past
    // gives a negative wait, which the clamp raises to 0, and no wait lasts longer than 60 s.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_wake(now) - now);
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    // Without inotify, only the stop descriptor is polled.
    const nfds_t count = inotify_fd_ >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000)));
    if (ready < 0 && errno != EINTR) {
      LOG_ERROR(kTarget, "automatic refresh stopped: poll failed: " + app_core::os_error_text(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (count == 2 && fds[1].revents != 0) read_events(clock_());
  }
}

FolderWatcher::Clock::time_point FolderWatcher::next_wake(Clock::time_point now) const {
  // The wake time starts at the next resync, or at now if that has passed. Due and poll times can
  // pull it earlier, even into the past.
  auto wake = std::max(next_resync_, now);
  for (const auto& [id, share] : shares_) {
    if (share.due) wake = std::min(wake, *share.due);
    if (share.polling) wake = std::min(wake, share.next_poll);
  }
  return wake;
}

void FolderWatcher::resync(Clock::time_point now) {
  // Cheap when nothing changed: the version alone, no copy of the list.
  if (seen_version_ == storage_.resources_version()) return;
  auto [version, resources] = storage_.list_resources_versioned();
  seen_version_ = version;

  std::map<std::uint64_t, Share> wanted;
  for (const auto& resource : resources) {
    // Only folder resources that hold a link id are kept up to date.
    if (resource.kind != app_core::ResourceKind::FileFolder || !resource.link_id) continue;
    std::error_code error;
    // A shared file has no listing of its own to keep up to date.
    if (resource.is_directory == false || fs::is_regular_file(resource.target, error)) continue;
    Share share;
    share.id = resource.id;
    share.link_id = *resource.link_id;
    share.root = resource.target;
    wanted.emplace(resource.id, std::move(share));
  }
  for (auto it = shares_.begin(); it != shares_.end();) {
    const auto found = wanted.find(it->first);
    // A share is kept only when its root and link id are unchanged. Otherwise it is unwatched,
    // dropped, and started again below with its new values.
    if (found != wanted.end() && found->second.root == it->second.root && found->second.link_id == it->second.link_id) {
      wanted.erase(found);
      ++it;
      continue;
    }
    unwatch(it->first);
    it = shares_.erase(it);
  }
  // New and changed shares start only after the dropped ones have released their watches, so those
  // watches no longer count against max_watches.
  for (auto& [id, share] : wanted) start_share(shares_.emplace(id, std::move(share)).first->second, now);
  // The version is published through an atomic only after every share has been started.
  taken_up_version_.store(version);
}

void FolderWatcher::start_share(Share& share, Clock::time_point now) {
  std::error_code error;
  // The checks run in order, and the first that applies decides why the share polls.
  if (settings_.mode == AutoRefresh::kPoll) {
    poll_instead(share, now, "NAS_AUTO_REFRESH=poll");
  } else if (inotify_fd_ < 0) {
    poll_instead(share, now, "change notifications unavailable");
  } else if (!fs::is_directory(share.root, error)) {
    poll_instead(share, now, "the folder is missing");
  } else if (notifications_unreliable(share.root)) {
    poll_instead(share, now, "network or FUSE file system");
  } else if (!watch_tree(share, share.root)) {
    // Watches the failed walk had already added are removed before the share switches to polling.
    unwatch(share.id);
    // The limit warning is logged once per watcher; each later share only gets its info line.
    if (!limit_reported_) {
      limit_reported_ = true;
      LOG_WARN(kTarget,
               "folder watch limit reached (" + std::to_string(settings_.max_watches) +
                   " watches): folders beyond it are checked every " + seconds_text(settings_.poll_interval) +
                   " s instead",
               {{"resource_id", share.id}, {"target", share.root}});
    }
    poll_instead(share, now, "watch limit reached");
  } else {
    LOG_INFO(kTarget, "shared folder is watched for changes", {{"resource_id", share.id}, {"target", share.root}});
  }
}

void FolderWatcher::poll_instead(Share& share, Clock::time_point now, const std::string& why) {
  share.polling = true;
  // Taking the stamp now means the first poll compares against it instead of having no base.
  share.stamp = tree_stamp(share.root);
  share.next_poll = now + settings_.poll_interval;
  LOG_INFO(kTarget, "shared folder is checked every " + seconds_text(settings_.poll_interval) + " s: " + why,
           {{"resource_id", share.id}, {"target", share.root}});
}

bool FolderWatcher::watch_tree(Share& share, const fs::path& folder) {
  if (!watch_folder(share.id, folder)) return false;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_symlink(error) || !it->is_directory(error)) continue;
    if (!watch_folder(share.id, it->path())) return false;
  }
  return true;
}

bool FolderWatcher::watch_folder(std::uint64_t share, const fs::path& folder) {
  // Our cap is checked before the kernel's own limit.
  if (watches_.size() >= settings_.max_watches) return false;
  const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask);
  if (wd < 0) {
    // The kernel's own limit: the same as ours.
    if (errno == ENOSPC) return false;
    // Gone or unreadable meanwhile: nothing to watch there.
    return true;
  }
  // inotify gives the same descriptor for a folder that is already watched, so the entry is reused
  // and collects every share that owns it.
  auto& watch = watches_[wd];
  watch.path = folder;
  watch.shares.insert(share);
  return true;
}

void FolderWatcher::unwatch(std::uint64_t share) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    // A folder watched for several shares keeps its watch until the last of them is removed.
    it->second.shares.erase(share);
    if (!it->second.shares.empty()) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(inotify_fd_, it->first);
    it = watches_.erase(it);
  }
}

void FolderWatcher::read_events(Clock::time_point now) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so read returns -1 once the queue is drained.
    if (length <= 0) return;  // EAGAIN: all read
    for (ssize_t offset = 0; offset < length;) {
      inotify_event event;
      // The header is copied out of the buffer. len counts the name together with its trailing
      // null padding.
      std::memcpy(&event, buffer + offset, sizeof event);
      const std::string_view name(buffer + offset + sizeof event, event.len);
      offset += static_cast<ssize_t>(sizeof event + event.len);

      if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: every watched share may have changed.
        for (auto& [id, share] : shares_) {
          // On overflow, every share that uses notifications becomes due one quiet period later.
          if (!share.polling) share.due = now + settings_.quiet;
        }
        continue;
      }
      const auto watch = watches_.find(event.wd);
      if (watch == watches_.end()) continue;
      // Copies: unwatch() below may erase the watch.
      const std::set<std::uint64_t> owners = watch->second.shares;
      const fs::path watched = watch->second.path;
      for (const std::uint64_t id : owners) {
        // Each new event moves due forward again, so steady activity postpones the refresh until
        // the quiet period passes with no event.
        if (auto share = shares_.find(id); share != shares_.end()) share->second.due = now + settings_.quiet;
      }
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A share's own folder gone: polling notices when it is back.
        for (const std::uint64_t id : owners) {
          auto share = shares_.find(id);
          // Only a share whose root is this very folder switches to polling. A deleted subfolder
          // is already seen through its parent's events.
          if (share == shares_.end() || share->second.polling || share->second.root != watched) continue;
          unwatch(id);
          poll_instead(share->second, now, "the folder is missing");
        }
      } else if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
        // The name is cut at its first null, which drops the padding.
        const fs::path folder = watched / std::string(name.substr(0, name.find('\0')));
        for (const std::uint64_t id : owners) {
          auto share = shares_.find(id);
          if (share == shares_.end() || share->second.polling) continue;
          // A new folder and its subfolders are watched. If the limit is reached, the whole share
          // switches to polling.
          if (!watch_tree(share->second, folder)) {
            unwatch(id);
            poll_instead(share->second, now, "watch limit reached");
          }
        }
      }
      // The kernel sends IN_IGNORED after it removes a watch, so the stale entry is dropped.
      if (event.mask & IN_IGNORED) watches_.erase(event.wd);
    }
  }
}

void FolderWatcher::refresh(const Share& share, const char* reason) {
  LOG_INFO(kTarget, "automatic refresh", {{"resource_id", share.id}, {"target", share.root}, {"reason", reason}});
  // A failure is only logged. The share waits for the next change or poll before it is refreshed
  // again.
  if (auto refreshed = engine_.refresh_resource(share.link_id); !refreshed) {
    LOG_WARN(kTarget, "automatic refresh failed",
             {{"resource_id", share.id}, {"error", refreshed.error().full_chain()}});
  }
}

}  // namespace tamsel
