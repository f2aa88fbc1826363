// The server's records and their JSON forms. The same forms are used in the
// data folder's files and in the HTTP API, so key names, key order and value
// forms are external formats: change them only together with their readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_core/error.h"

namespace app_core {

using Json = nlohmann::ordered_json;

// Settings the owner edits; kept in settings.json.
struct AppSettings {
  std::string self_name = "Morvane NAS";
  std::string password;  // remote-access password; never logged
  bool remote_enabled = false;
  // Whether headsets may delete shared files; the SDK takes it only when it
  // is initialised, so a change applies at the next start.
  bool deletable = false;

  bool operator==(const AppSettings&) const = default;
};

enum class ResourceKind { FileFolder, Url };

// "file_folder" or "url": the JSON form.
std::string_view kind_name(ResourceKind kind);
// "FileFolder" or "Url": the form used in log fields.
std::string_view kind_debug_name(ResourceKind kind);

// One shared resource as the server remembers it. `id` is the server's own
// and stable across restarts; `link_id` is the SDK's id for the current run.
struct SharedResource {
  std::uint64_t id = 0;
  ResourceKind kind = ResourceKind::FileFolder;
  std::string label;
  std::string target;                  // path (file_folder) or URL (url)
  std::optional<bool> is_directory;    // file_folder only; absent when unknown
  std::optional<std::int32_t> link_id;
  std::uint64_t created_at = 0;        // whole seconds since the Unix epoch, UTC

  // Stamps created_at from `now` (the wall clock by default).
  static SharedResource create(std::uint64_t id, ResourceKind kind, std::string label, std::string target,
                               std::optional<bool> is_directory, std::optional<std::int32_t> link_id,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  bool operator==(const SharedResource&) const = default;
};

// State of the link backend as the console sees it.
struct LinkStatus {
  bool active = false;
  std::string backend;
  std::string message;
  std::string remote_code;

  bool operator==(const LinkStatus&) const = default;
};

// One headset known to the SDK.
struct DeviceInfo {
  std::string guid;
  std::string name;
  bool connected = false;
  bool enabled = false;

  bool operator==(const DeviceInfo&) const = default;
};

// Seconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

Json to_json(const AppSettings& settings);
Json to_json(const SharedResource& resource);
Json to_json(const std::vector<SharedResource>& resources);
Json to_json(const LinkStatus& status);
Json to_json(const DeviceInfo& device);

// Strict readers of the stored forms. Failures carry serde-style texts:
// "missing field `deletable`", "duplicate field `id`",
// "unknown variant `folder`, expected one of `file_folder`, `url`".
// Keys that are not part of a record are ignored. A resource list with two
// records of one id fails with "duplicate resource id `<id>`".
Result<AppSettings> parse_settings(std::string_view text);
Result<std::vector<SharedResource>> parse_resources(std::string_view text);

// The pretty form of the data folder's files: two-space indent, no newline
// at the end. Fails with "serialize json failed" (for example on a string
// that is not valid UTF-8).
Result<std::string> to_pretty_text(const Json& value);

}  // namespace app_core
