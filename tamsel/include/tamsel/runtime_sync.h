// Keeping the store and the SDK consistent: registering the stored
// resources with a freshly started SDK, and carrying settings changed on a
// headset into settings.json. Every function here blocks on file and SDK
// calls: run them on a blocking-work thread.
#pragma once

#include <optional>

#include "app_core/error.h"
#include "app_core/model.h"
#include "app_link/engine.h"
#include "app_storage/storage.h"

namespace tamsel {

struct MergedSettings {
  app_core::AppSettings settings;
  bool self_name_changed = false;
  bool password_changed = false;
  bool remote_enabled_changed = false;
};

// Registers every stored resource with the engine, in list order, and
// writes the link ids it got back (null for each one the SDK refused). Fails
// only when that write fails: "persist restored resource link IDs failed".
app_core::Status restore_persisted_resources(app_storage::AppStorage& storage, const app_link::LinkEngine& engine);

// The stored settings with what the SDK changed taken over, or absent when
// nothing changed. An absent or blank SDK self name never replaces the
// stored one (it is compared trimmed); an absent SDK password never replaces
// the stored one, an empty one does. `deletable` is the store's alone.
std::optional<MergedSettings> merge_runtime_settings(const app_core::AppSettings& current,
                                                     const app_link::LinkRuntimeSettings& runtime);

// One synchronisation step; reports its own failure in the log.
void sync_runtime_settings_once(app_storage::AppStorage& storage, const app_link::LinkEngine& engine);

}  // namespace tamsel
