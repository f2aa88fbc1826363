/*
 * Bridges stored state and the SDK engine. At start-up restore_persisted_resources registers every
 * stored resource with the fresh engine and writes back the resulting link ids in one batch;
 * merge_runtime_settings compares the engine's runtime settings with the stored ones, and
 * sync_runtime_settings_once uses it to write back only what changed.
 */
#include "tamsel/runtime_sync.h"

#include <vector>

#include "app_core/log.h"
#include "app_core/text.h"

namespace tamsel {

using app_core::ResourceKind;

app_core::Status restore_persisted_resources(app_storage::AppStorage& storage, const app_link::LinkEngine& engine) {
  const auto resources = storage.list_resources();
  // With nothing stored, the link-id write is skipped as well.
  if (resources.empty()) {
    LOG_INFO("tamsel", "no persisted resources to restore into Morvane SDK");
    return {};
  }
  LOG_INFO("tamsel", "restoring persisted resources into Morvane SDK", {{"resource_count", resources.size()}});

  std::vector<app_storage::LinkIdUpdate> updates;
  updates.reserve(resources.size());
  std::size_t restored = 0;
  std::size_t failed = 0;
  // The link id remembered from the previous run means nothing to a new SDK
  // instance, so every resource is registered afresh.
  for (const auto& resource : resources) {
    // URL resources go through add_http_resource and every other kind through
    // add_file_folder_resource.
    auto link_id = resource.kind == ResourceKind::Url ? engine.add_http_resource(resource.target)
                                                      : engine.add_file_folder_resource(resource.target);
    const auto kind = app_core::kind_debug_name(resource.kind);
    if (link_id.ok()) {
      ++restored;
      updates.emplace_back(resource.id, *link_id);
      LOG_INFO("tamsel", "persisted resource restored into Morvane SDK",
               {{"resource_id", resource.id}, {"link_id", *link_id}, {"kind", kind}, {"target", resource.target}});
    } else {
      ++failed;
      // A failed registration does not stop the loop; the resource is written back with no link
      // id.
      updates.emplace_back(resource.id, std::nullopt);
      LOG_WARN("tamsel", "failed to restore persisted resource into Morvane SDK",
               {{"resource_id", resource.id},
                {"kind", kind},
                {"target", resource.target},
                {"error", link_id.error().message()}});
    }
  }

  // Only a failed storage write fails the whole restore; registration failures are just counted
  // and logged.
  if (auto written = storage.update_resource_link_ids(updates); !written) {
    return std::move(written).error().context("persist restored resource link IDs failed");
  }
  LOG_INFO("tamsel", "persisted resource restore completed", {{"restored", restored}, {"failed", failed}});
  return {};
}

std::optional<MergedSettings> merge_runtime_settings(const app_core::AppSettings& current,
                                                     const app_link::LinkRuntimeSettings& runtime) {
  MergedSettings merged{current};
  if (runtime.self_name) {
    // The runtime name is trimmed first, and one that trims to empty never replaces the stored
    // name; "  Den  " against a stored "Den" counts as unchanged.
    const auto name = app_core::trim_unicode(*runtime.self_name);
    if (!name.empty() && name != current.self_name) {
      merged.settings.self_name = std::string(name);
      merged.self_name_changed = true;
    }
  }
  // The password is compared as given, without trimming.
  if (runtime.password && *runtime.password != current.password) {
    merged.settings.password = *runtime.password;
    merged.password_changed = true;
  }
  // remote_enabled is not optional on the runtime side, so it is compared on every call.
  if (runtime.remote_enabled != current.remote_enabled) {
    merged.settings.remote_enabled = runtime.remote_enabled;
    merged.remote_enabled_changed = true;
  }
  // An empty result tells the caller there is nothing to write.
  if (!merged.self_name_changed && !merged.password_changed && !merged.remote_enabled_changed) return std::nullopt;
  return merged;
}

void sync_runtime_settings_once(app_storage::AppStorage& storage, const app_link::LinkEngine& engine) {
  const auto current = storage.get_settings();
  const auto runtime = engine.runtime_settings();
  auto merged = merge_runtime_settings(current, runtime);
  if (!merged) return;

  // A failed write is only logged; nothing is retried here.
  if (auto updated = storage.update_settings(merged->settings); !updated) {
    LOG_WARN("tamsel", "synchronize settings from Morvane SDK failed", {{"error", updated.error().message()}});
    return;
  }
  LOG_INFO("tamsel", "settings synchronized from Morvane SDK",
           {{"source", "morvane-sdk"},
            {"remote_enabled", merged->settings.remote_enabled},
            {"remote_enabled_changed", merged->remote_enabled_changed},
            {"password_changed", merged->password_changed},
            {"self_name_changed", merged->self_name_changed}});
}

}  // namespace tamsel
