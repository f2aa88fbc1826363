/*
 * Runs the server's whole life as one coroutine on the main strand: logging, storage, the
 * thumbnail directory, the link engine with its restored resources, the settings sync task, an
 * optional folder watcher, the cross-site policy, optional console login and the router are set
 * up, then the HTTP server serves until a signal stops it. Shut-down runs in reverse: the sync
 * task is stopped and joined, then the watcher and the engine shut down.
 */
#include "server.h"

#include <unistd.h>

#include <csignal>
#include <optional>
#include <utility>

#include "app_api/api.h"
#include "app_core/log.h"
#include "app_core/text.h"
#include "folder_watcher.h"
#include "http_server.h"
#include "settings_sync_task.h"
#include "tamsel/logging.h"
#include "tamsel/router.h"
#include "tamsel/runtime_sync.h"

namespace tamsel {
namespace {

constexpr std::size_t kRuntimeLogCapacity = 5000;

app_core::Status create_thumbnail_dir(const std::filesystem::path& thumb_dir) {
  std::error_code error;
  // An empty path names the working directory, which exists.
  if (!thumb_dir.empty()) std::filesystem::create_directories(thumb_dir, error);
  // create_directories reports no error for a directory that already exists, so a restart passes.
  if (error) {
    return app_core::Error(app_core::os_error_text(error.value()))
        .context("create thumbnail dir failed: " + app_core::path_text(thumb_dir));
  }
  return {};
}

std::string machine_host_name() {
  char name[256] = {};
  // One byte is held back so the name stays NUL-terminated even if gethostname truncates it; on
  // failure the host name is empty.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

ShutdownSignal::ShutdownSignal(asio::any_io_executor executor)
    : signals_(std::make_unique<asio::signal_set>(executor)) {
  boost::system::error_code term_error;
  boost::system::error_code int_error;
  signals_->add(SIGTERM, term_error);
  if (term_error) {
    LOG_WARN("tamsel", "listen for SIGTERM failed: " + term_error.message() + "; waiting for Ctrl+C only");
  }
  signals_->add(SIGINT, int_error);
  if (int_error) {
    // Without Ctrl+C the wait counts as having fired, so the server stops
    // at once rather than becoming unstoppable.
    LOG_WARN("tamsel", "listen for Ctrl+C failed: " + int_error.message());
    can_wait_ = false;
  }
}

asio::awaitable<void> ShutdownSignal::wait() {
  if (can_wait_) {
    boost::system::error_code ignored;
    // Any outcome of the wait, an error or cancellation included, counts as a signal, so shut-down
    // follows.
    co_await signals_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  LOG_INFO("tamsel", "shutdown signal received; starting graceful shutdown");
}

asio::awaitable<app_core::Status> run_server(Runtime runtime, AppConfig config) {
  app_api::RuntimeLogBuffer logs(kRuntimeLogCapacity);
  init_logging(logs);

  // Start-up steps that touch the disk or the SDK run on the blocking pool, keeping the main
  // strand free; a failure ends run_server with a context naming the step.
  auto storage = co_await run_blocking(runtime.blocking, [&] { return app_storage::AppStorage::connect(config.data_dir); });
  if (!storage)
    co_return std::move(storage).error().context("open storage failed: " + app_core::path_text(config.data_dir));

  if (auto created = co_await run_blocking(runtime.blocking, [&] { return create_thumbnail_dir(config.thumb_dir); });
      !created) {
    co_return created;
  }

  // Loading the bridge starts the SDK and its worker threads; it never
  // fails, falling back to the in-process backend.
  auto engine = co_await run_blocking(runtime.blocking,
                                      [&] { return app_link::LinkEngine::create(storage->get_settings()); });

  if (auto restored =
          co_await run_blocking(runtime.blocking, [&] { return restore_persisted_resources(*storage, engine); });
      !restored) {
    co_return restored;
  }

  // The sync task gets a stop channel; it is stopped and joined after serving ends, before the
  // watcher and engine go.
  auto [sync_stop, sync_task] = spawn_runtime_settings_sync(runtime, *storage, engine);

  std::optional<FolderWatcher> watcher;
  if (config.auto_refresh == AutoRefresh::kOff) {
    LOG_INFO("tamsel", "automatic refresh of shared folders is off (NAS_AUTO_REFRESH=0)");
  } else {
    AutoRefreshSettings auto_refresh;
    auto_refresh.mode = config.auto_refresh;
    auto_refresh.poll_interval = config.auto_refresh_poll_interval;
    auto_refresh.max_watches = default_watch_limit();
    watcher.emplace(auto_refresh, *storage, engine);
    LOG_INFO("tamsel", config.auto_refresh == AutoRefresh::kPoll
                           ? "automatic refresh of shared folders is on, by polling (NAS_AUTO_REFRESH=poll)"
                           : "automatic refresh of shared folders is on");
  }

  auto policy = std::make_shared<const app_api::CrossSitePolicy>(
      app_api::CrossSiteSettings{config.cors_origins, config.allowed_hosts, machine_host_name()});
  app_api::ApiState api_state{config.browse_root, config.thumb_dir, *storage, engine, logs};
  // The metrics are taken before api_state is moved into the router, so the HTTP server records
  // into the same object.
  auto metrics = api_state.metrics;
  if (!config.console_password.empty()) {
    app_api::LoginSettings login_settings;
    // std::exchange leaves config's copy of the password empty, so only the login settings keep
    // it.
    login_settings.password = std::exchange(config.console_password, {});
    login_settings.idle_expiry = config.session_idle_expiry;
    auto login = app_api::ConsoleLogin::create(std::move(login_settings));
    if (!login) co_return std::move(login).error().context("set up console login failed");
    api_state.login = std::move(*login);
    LOG_INFO("tamsel", "console login required (NAS_CONSOLE_PASSWORD is set)");
  }
  auto router = build_router(std::move(api_state), policy);

  auto server = HttpServer::bind(runtime.main, runtime.loops, runtime.pools, config.bind, std::move(router),
                                 policy->common_headers(), config.max_connections, std::move(metrics));
  if (!server) co_return std::move(server).error();

  auto shutdown = std::make_shared<ShutdownSignal>(runtime.main);

  LOG_INFO("tamsel", "morvane nas server listening on " + (*server)->local_address().to_string());
  LOG_INFO("tamsel", "data dir: " + app_core::path_text(config.data_dir));
  LOG_INFO("tamsel", "browse root: " + app_core::path_text(config.browse_root));
  LOG_INFO("tamsel", "thumbnail dir: " + app_core::path_text(config.thumb_dir));

  // The detached waiter keeps the signal set and the server alive while it waits; when Ctrl+C
  // could not be registered it stops the server at once.
  asio::co_spawn(
      runtime.main,
      [shutdown, http = *server]() -> asio::awaitable<void> {
        co_await shutdown->wait();
        http->stop();
      },
      asio::detached);
  co_await (*server)->serve();

  LOG_INFO("tamsel", "HTTP server stopped; shutting down Morvane runtime");
  sync_stop.send(true);
  if (auto failure = co_await sync_task.join()) {
    LOG_WARN("tamsel", "Morvane runtime settings synchronization task failed", {{"error", *failure}});
  }
  // Before the engine goes: the watcher calls it.
  if (watcher) co_await run_blocking(runtime.blocking, [&] { watcher->stop(); });
  // The engine shuts down last, after every user of it has stopped.
  co_await run_blocking(runtime.blocking, [&] { engine.shutdown(); });
  LOG_INFO("tamsel", "Morvane NAS server shutdown completed");
  co_return app_core::Status{};
}

}  // namespace tamsel
