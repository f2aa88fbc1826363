// AppStorage keeps the settings and the shared resources in memory and
// mirrors each into a JSON file of the data folder (settings.json,
// resources.json) in the pretty form of app_core::to_pretty_text.
//
// Contract:
// - AppStorage is a cheap handle; copies share one store. Every member
//   function is safe to call from many threads at once.
// - The in-memory state is authoritative. A mutation changes memory under the
//   file's lock, takes a snapshot, releases the lock, then writes the
//   snapshot; a failed write is returned but the change stays in memory (the
//   next successful write carries it). Writes of one file never overtake
//   each other: the file ends up holding the last snapshot taken.
// - Member functions are const because AppStorage is a handle: they change
//   the shared store, not the handle.
// - Files are replaced atomically (temporary file in the same folder,
//   fsync, rename). settings.json holds the remote password, so it is
//   created with mode 0600.
// - Member functions block on file I/O: call them from a blocking-work
//   thread, not from a request thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_core/error.h"
#include "app_core/model.h"

namespace app_storage {

using app_core::AppSettings;
using app_core::Error;
using app_core::Json;
using app_core::ResourceKind;
using app_core::Result;
using app_core::SharedResource;
using app_core::Status;

// (resource id, new link id or absent to clear it)
using LinkIdUpdate = std::pair<std::uint64_t, std::optional<std::int32_t>>;

class AppStorage {
 public:
  // Creates `data_dir` and its missing parents ("create data dir failed:
  // <dir>"), then loads resources.json and settings.json. Missing files give
  // the defaults; nothing is written.
  static Result<AppStorage> connect(const std::filesystem::path& data_dir);

  const std::filesystem::path& data_dir() const;

  AppSettings get_settings() const;
  // Replaces the settings and writes settings.json; returns the new settings.
  Result<AppSettings> update_settings(AppSettings settings) const;

  std::vector<SharedResource> list_resources() const;
  // The list's version: a number that grows with every change of the list
  // (every add, remove or link id update, written or not), so an answer
  // built from the list can be kept until the version moves.
  std::uint64_t resources_version() const;
  // The list and its version, taken together.
  std::pair<std::uint64_t, std::vector<SharedResource>> list_resources_versioned() const;
  // Label: kept as given when it has something other than white space,
  // otherwise default_label(target). Id: one more than the largest id in the
  // list, 1 for an empty list.
  Result<SharedResource> add_resource(ResourceKind kind, std::string target, std::optional<std::string> label,
                                      std::optional<bool> is_directory, std::optional<std::int32_t> link_id) const;
  // Absent (and nothing written) when no record has this id.
  Result<std::optional<SharedResource>> remove_resource(std::uint64_t id) const;
  // An empty list returns at once without touching the file; unknown ids
  // are skipped.
  Status update_resource_link_ids(const std::vector<LinkIdUpdate>& updates) const;

 private:
  struct Inner;
  explicit AppStorage(std::shared_ptr<Inner> inner);
  std::shared_ptr<Inner> inner_;
};

// Writes `value` in the pretty form, replacing the file atomically.
// Errors: "serialize json failed", "write json failed: <path>" with the
// operating system's text as the cause. The file gets exactly `mode`.
Status save_json(const std::filesystem::path& path, const Json& value, unsigned mode = 0644);

// The last component of `target` read as a path when it is a plain, valid
// UTF-8 name; otherwise `target` itself. "/shared/Movies/" -> "Movies",
// "/shared/clip.mkv" -> "clip.mkv", "/" -> "/", "/shared/.." -> "/shared/..".
std::string default_label(const std::string& target);

}  // namespace app_storage
