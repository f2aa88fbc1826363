/*
 * Runs the settings synchronisation as a coroutine on the main strand and returns a stop sender
 * and a join handle that share one SyncTaskState. The loop arms a steady timer and, on each tick,
 * awaits sync_runtime_settings_once on the blocking pool before arming the next tick. A stop is
 * posted to the strand, where it sets the flag and cancels the timer. The co_spawn completion
 * handler turns any escaped exception into text and then fires the done event that join awaits.
 */
#include "settings_sync_task.h"

#include "app_core/log.h"
#include "tamsel/runtime_sync.h"

namespace tamsel {

using namespace std::chrono_literals;

struct SyncTaskState {
  explicit SyncTaskState(asio::strand<asio::any_io_executor> strand) : strand(strand), tick(strand), done(strand) {}

  asio::strand<asio::any_io_executor> strand;
  // Touched only on `strand`.
  asio::steady_timer tick;
  bool stop = false;
  std::optional<std::string> failure;
  AsyncEvent done;
};

namespace {

void request_stop(const std::shared_ptr<SyncTaskState>& state) {
  asio::post(state->strand, [state] {
    state->stop = true;
    state->tick.cancel();
  });
}

asio::awaitable<void> runtime_settings_sync_loop(Runtime runtime, app_storage::AppStorage storage,
                                                 app_link::LinkEngine engine, std::shared_ptr<SyncTaskState> state) {
  LOG_INFO("tamsel", "Morvane runtime settings synchronization started");
  auto next_tick = asio::steady_timer::clock_type::now();  // the first tick fires at once
  // The flag is checked here as well as after the wait because a stop that lands while a step runs
  // finds no pending wait to cancel.
  while (!state->stop) {
    state->tick.expires_at(next_tick);
    boost::system::error_code cancelled;
    co_await state->tick.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (state->stop) break;
    co_await run_blocking(runtime.blocking, [&] { sync_runtime_settings_once(storage, engine); });
    // Ticks that a slow step overran are skipped rather than run back to back.
    next_tick = std::max(next_tick + 1s, asio::steady_timer::clock_type::now());
  }
  LOG_INFO("tamsel", "Morvane runtime settings synchronization stopped");
}

}  // namespace

// A moved-from sender holds a null state and sends nothing.
SyncStopSender::~SyncStopSender() {
  if (state_) request_stop(state_);
}

void SyncStopSender::send(bool stop) {
  if (stop) request_stop(state_);
}

asio::awaitable<std::optional<std::string>> SyncJoinHandle::join() {
  co_await state_->done.wait();
  co_return state_->failure;
}

std::pair<SyncStopSender, SyncJoinHandle> spawn_runtime_settings_sync(Runtime runtime,
                                                                      app_storage::AppStorage storage,
                                                                      app_link::LinkEngine engine) {
  auto state = std::make_shared<SyncTaskState>(runtime.main);
  asio::co_spawn(runtime.main, runtime_settings_sync_loop(runtime, std::move(storage), std::move(engine), state),
                 [state](std::exception_ptr failure) {
                   // The failure text is stored before done fires, so join, which reads it only
                   // after done, sees it.
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       state->failure = error.what();
                     } catch (...) {
                       state->failure = "unknown failure";
                     }
                   }
                   state->done.fire();
                 });
  return {SyncStopSender(state), SyncJoinHandle(state)};
}

}  // namespace tamsel
