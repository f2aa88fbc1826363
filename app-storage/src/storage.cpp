#include "app_storage/storage.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include "app_core/text.h"
#include "app_core/thread_annotations.h"
#include "json_file.h"
#include "mirrored_file.h"

namespace app_storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kResourcesFile = "resources.json";
// settings.json holds the remote password in clear text (the SDK needs it).
constexpr unsigned kSettingsMode = 0600;
constexpr unsigned kResourcesMode = 0644;

// A record that cannot be serialised must not enter memory: it would stay
// there and make every later write of its file fail.
Status check_serialisable(const Json& value) {
  auto text = app_core::to_pretty_text(value);
  if (!text) return std::move(text).error();
  return {};
}

}  // namespace

struct AppStorage::Inner {
  Inner(fs::path dir, AppSettings loaded_settings, std::vector<SharedResource> loaded_resources)
      : data_dir(std::move(dir)),
        settings(std::move(loaded_settings)),
        settings_file(data_dir / kSettingsFile, kSettingsMode),
        resources(std::move(loaded_resources)),
        resources_file(data_dir / kResourcesFile, kResourcesMode) {}

  const fs::path data_dir;

  // The two files are independent: no operation takes both data locks.
  mutable app_core::SharedMutex settings_mutex;  // guards settings and settings_sequence
  AppSettings settings APP_GUARDED_BY(settings_mutex);
  std::uint64_t settings_sequence APP_GUARDED_BY(settings_mutex) = 0;  // number of the last settings snapshot taken
  detail::MirroredFile settings_file;                                  // takes snapshots numbered by settings_sequence

  mutable app_core::SharedMutex resources_mutex;                          // guards resources and resources_sequence
  std::vector<SharedResource> resources APP_GUARDED_BY(resources_mutex);  // insertion order
  std::uint64_t resources_sequence APP_GUARDED_BY(resources_mutex) = 0;   // number of the last resources snapshot taken
  detail::MirroredFile resources_file;  // takes snapshots numbered by resources_sequence
};

AppStorage::AppStorage(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

Result<AppStorage> AppStorage::connect(const fs::path& data_dir) {
  std::error_code error;
  // An empty path names the working directory, which exists.
  if (!data_dir.empty()) fs::create_directories(data_dir, error);
  if (error) {
    // libstdc++ reports file-system failures as errno values.
    return Error(app_core::os_error_text(error.value()))
        .context("create data dir failed: " + app_core::path_text(data_dir));
  }
  auto resources =
      detail::load_json(data_dir / kResourcesFile, std::vector<SharedResource>{}, &app_core::parse_resources);
  if (!resources) return std::move(resources).error();
  auto settings = detail::load_json(data_dir / kSettingsFile, AppSettings{}, &app_core::parse_settings);
  if (!settings) return std::move(settings).error();
  return AppStorage(std::make_shared<Inner>(data_dir, std::move(*settings), std::move(*resources)));
}

const fs::path& AppStorage::data_dir() const { return inner_->data_dir; }

AppSettings AppStorage::get_settings() const {
  app_core::ReaderLock lock(inner_->settings_mutex);
  return inner_->settings;
}

Result<AppSettings> AppStorage::update_settings(AppSettings settings) const {
  if (auto valid = check_serialisable(app_core::to_json(settings)); !valid) return std::move(valid).error();
  std::uint64_t sequence;
  {
    app_core::WriterLock lock(inner_->settings_mutex);
    inner_->settings = settings;
    sequence = ++inner_->settings_sequence;
  }
  if (auto saved = inner_->settings_file.write(sequence, settings); !saved) return std::move(saved).error();
  return settings;
}

std::vector<SharedResource> AppStorage::list_resources() const {
  app_core::ReaderLock lock(inner_->resources_mutex);
  return inner_->resources;
}

// Every change of the list takes a numbered snapshot for the file, so that
// number is the list's version.
std::uint64_t AppStorage::resources_version() const {
  app_core::ReaderLock lock(inner_->resources_mutex);
  return inner_->resources_sequence;
}

std::pair<std::uint64_t, std::vector<SharedResource>> AppStorage::list_resources_versioned() const {
  app_core::ReaderLock lock(inner_->resources_mutex);
  return {inner_->resources_sequence, inner_->resources};
}

Result<SharedResource> AppStorage::add_resource(ResourceKind kind, std::string target, std::optional<std::string> label,
                                                std::optional<bool> is_directory,
                                                std::optional<std::int32_t> link_id) const {
  std::string chosen_label =
      label && !app_core::trim_unicode(*label).empty() ? std::move(*label) : default_label(target);
  if (auto valid = check_serialisable(Json::array({chosen_label, target})); !valid) return std::move(valid).error();

  SharedResource added;
  std::vector<SharedResource> snapshot;
  std::uint64_t sequence;
  {
    app_core::WriterLock lock(inner_->resources_mutex);
    auto& resources = inner_->resources;
    std::uint64_t largest = 0;
    for (const auto& resource : resources) largest = std::max(largest, resource.id);
    // Only a hand-edited file can get here; wrapping would break id uniqueness.
    if (largest == std::numeric_limits<std::uint64_t>::max()) return Error("no resource id left");
    added =
        SharedResource::create(largest + 1, kind, std::move(chosen_label), std::move(target), is_directory, link_id);
    resources.push_back(added);
    snapshot = resources;
    sequence = ++inner_->resources_sequence;
  }
  if (auto saved = inner_->resources_file.write(sequence, snapshot); !saved) return std::move(saved).error();
  return added;
}

Result<std::optional<SharedResource>> AppStorage::remove_resource(std::uint64_t id) const {
  SharedResource removed;
  std::vector<SharedResource> snapshot;
  std::uint64_t sequence;
  {
    app_core::WriterLock lock(inner_->resources_mutex);
    auto& resources = inner_->resources;
    auto it = std::find_if(resources.begin(), resources.end(), [id](const auto& r) { return r.id == id; });
    if (it == resources.end()) return std::optional<SharedResource>();
    removed = std::move(*it);
    resources.erase(it);
    snapshot = resources;
    sequence = ++inner_->resources_sequence;
  }
  if (auto saved = inner_->resources_file.write(sequence, snapshot); !saved) return std::move(saved).error();
  return std::optional<SharedResource>(std::move(removed));
}

Status AppStorage::update_resource_link_ids(const std::vector<LinkIdUpdate>& updates) const {
  if (updates.empty()) return {};
  std::vector<SharedResource> snapshot;
  std::uint64_t sequence;
  {
    app_core::WriterLock lock(inner_->resources_mutex);
    auto& resources = inner_->resources;
    for (const auto& [id, link_id] : updates) {
      auto it = std::find_if(resources.begin(), resources.end(), [id = id](const auto& r) { return r.id == id; });
      if (it != resources.end()) it->link_id = link_id;
    }
    snapshot = resources;
    sequence = ++inner_->resources_sequence;
  }
  return inner_->resources_file.write(sequence, snapshot);
}

std::string default_label(const std::string& target) {
  // The last component as a path reads it: empty components (repeated or
  // trailing slashes) and "." do not count; ".." and a bare root have no name.
  std::string_view rest = target;
  std::string_view last;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!component.empty() && component != ".") last = component;
  }
  if (last.empty() || last == ".." || !app_core::is_valid_utf8(last)) return target;
  return std::string(last);
}

}  // namespace app_storage
