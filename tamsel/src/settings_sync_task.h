// The settings synchronisation task: once a second it reads the SDK's
// settings and writes what a headset changed into settings.json.
//
// The task, its stop flag and its completion live on the main strand; the
// synchronisation step itself runs on the blocking pool, and a step already
// running when the stop arrives finishes first.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_link/engine.h"
#include "app_storage/storage.h"
#include "server.h"

namespace tamsel {

struct SyncTaskState;

// Sending true ends the task; so does dropping the sender.
class SyncStopSender {
 public:
  explicit SyncStopSender(std::shared_ptr<SyncTaskState> state) : state_(std::move(state)) {}
  SyncStopSender(SyncStopSender&&) = default;
  SyncStopSender& operator=(SyncStopSender&&) = delete;
  ~SyncStopSender();
  void send(bool stop);

 private:
  std::shared_ptr<SyncTaskState> state_;
};

class SyncJoinHandle {
 public:
  explicit SyncJoinHandle(std::shared_ptr<SyncTaskState> state) : state_(std::move(state)) {}
  // Waits for the task to end; returns the failure text when it ended
  // abnormally. Await on the main strand.
  asio::awaitable<std::optional<std::string>> join();

 private:
  std::shared_ptr<SyncTaskState> state_;
};

std::pair<SyncStopSender, SyncJoinHandle> spawn_runtime_settings_sync(Runtime runtime,
                                                                      app_storage::AppStorage storage,
                                                                      app_link::LinkEngine engine);

}  // namespace tamsel
