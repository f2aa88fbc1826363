#include "app_core/model.h"

#include <set>

#include "app_core/text.h"

namespace app_core {
namespace {

using nlohmann::json;

// Thrown from the parser callback to stop at the first duplicate key.
struct DuplicateField {
  std::string key;
};

// Parses `text`, refusing a repeated key from `known` in any object that
// sits `record_depth` containers deep (1: the top-level object; 2: objects
// inside a top-level array). Repeats of other keys are ignored, as unknown
// keys are.
Result<json> parse_with_record_keys(std::string_view text, std::size_t record_depth,
                                    std::initializer_list<std::string_view> known) {
  std::vector<std::set<std::string>> open;  // one entry per open container
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        open.pop_back();
        break;
      case json::parse_event_t::key: {
        if (open.size() != record_depth) break;
        const auto& key = parsed.get_ref<const std::string&>();
        bool is_known = false;
        for (auto name : known) is_known = is_known || name == key;
        if (is_known && !open.back().insert(key).second) throw DuplicateField{key};
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateField& duplicate) {
    return Error("duplicate field `" + duplicate.key + "`");
  } catch (const json::exception& error) {
    // The parser quotes the offending bytes, which need not be UTF-8.
    return Error(to_utf8_lossy(error.what()));
  }
}

std::string type_error(std::string_view key, std::string_view expected) {
  return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected);
}

// Field readers; each returns an error text or fills `out`.
const json* require(const json& object, std::string_view key, std::string& error) {
  auto it = object.find(key);
  if (it == object.end()) {
    error = "missing field `" + std::string(key) + "`";
    return nullptr;
  }
  return &*it;
}

bool read_string(const json& object, std::string_view key, std::string& out, std::string& error) {
  const json* value = require(object, key, error);
  if (!value) return false;
  if (!value->is_string()) return error = type_error(key, "a string"), false;
  out = value->get<std::string>();
  return true;
}

bool read_bool(const json& object, std::string_view key, bool& out, std::string& error) {
  const json* value = require(object, key, error);
  if (!value) return false;
  if (!value->is_boolean()) return error = type_error(key, "a boolean"), false;
  out = value->get<bool>();
  return true;
}

bool read_u64(const json& value, std::string_view key, std::uint64_t& out, std::string& error) {
  if (!value.is_number_unsigned()) return error = type_error(key, "an unsigned 64-bit integer"), false;
  out = value.get<std::uint64_t>();
  return true;
}

bool read_resource(const json& object, SharedResource& out, std::string& error) {
  if (!object.is_object()) return error = "invalid type: expected a resource object", false;
  const json* id = require(object, "id", error);
  if (!id || !read_u64(*id, "id", out.id, error)) return false;

  const json* kind = require(object, "kind", error);
  if (!kind) return false;
  if (!kind->is_string()) return error = type_error("kind", "a string"), false;
  const auto& kind_text = kind->get_ref<const std::string&>();
  if (kind_text == "file_folder") {
    out.kind = ResourceKind::FileFolder;
  } else if (kind_text == "url") {
    out.kind = ResourceKind::Url;
  } else {
    return error = "unknown variant `" + kind_text + "`, expected one of `file_folder`, `url`", false;
  }

  if (!read_string(object, "label", out.label, error) || !read_string(object, "target", out.target, error)) {
    return false;
  }

  if (auto it = object.find("is_directory"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) return error = type_error("is_directory", "a boolean"), false;
    out.is_directory = it->get<bool>();
  }
  if (auto it = object.find("link_id"); it != object.end() && !it->is_null()) {
    const bool in_range =
        (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT32_MAX) ||
        (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= INT32_MIN &&
         it->get<std::int64_t>() <= INT32_MAX);
    if (!in_range) return error = type_error("link_id", "a signed 32-bit integer"), false;
    out.link_id = it->get<std::int32_t>();
  }

  const json* created_at = require(object, "created_at", error);
  return created_at && read_u64(*created_at, "created_at", out.created_at, error);
}

}  // namespace

std::string_view kind_name(ResourceKind kind) { return kind == ResourceKind::Url ? "url" : "file_folder"; }

std::string_view kind_debug_name(ResourceKind kind) { return kind == ResourceKind::Url ? "Url" : "FileFolder"; }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

SharedResource SharedResource::create(std::uint64_t id, ResourceKind kind, std::string label, std::string target,
                                      std::optional<bool> is_directory, std::optional<std::int32_t> link_id,
                                      std::chrono::system_clock::time_point now) {
  return SharedResource{id, kind, std::move(label), std::move(target), is_directory, link_id, unix_seconds(now)};
}

Json to_json(const AppSettings& settings) {
  Json out = Json::object();
  out["self_name"] = settings.self_name;
  out["password"] = settings.password;
  out["remote_enabled"] = settings.remote_enabled;
  out["deletable"] = settings.deletable;
  return out;
}

Json to_json(const SharedResource& resource) {
  Json out = Json::object();
  out["id"] = resource.id;
  out["kind"] = kind_name(resource.kind);
  out["label"] = resource.label;
  out["target"] = resource.target;
  if (resource.is_directory) out["is_directory"] = *resource.is_directory;
  out["link_id"] = resource.link_id ? Json(*resource.link_id) : Json(nullptr);
  out["created_at"] = resource.created_at;
  return out;
}

Json to_json(const std::vector<SharedResource>& resources) {
  Json out = Json::array();
  for (const auto& resource : resources) out.push_back(to_json(resource));
  return out;
}

Json to_json(const LinkStatus& status) {
  Json out = Json::object();
  out["active"] = status.active;
  out["backend"] = status.backend;
  out["message"] = status.message;
  out["remote_code"] = status.remote_code;
  return out;
}

Json to_json(const DeviceInfo& device) {
  Json out = Json::object();
  out["guid"] = device.guid;
  out["name"] = device.name;
  out["connected"] = device.connected;
  out["enabled"] = device.enabled;
  return out;
}

Result<AppSettings> parse_settings(std::string_view text) {
  auto parsed = parse_with_record_keys(text, 1, {"self_name", "password", "remote_enabled", "deletable"});
  if (!parsed) return std::move(parsed).error();
  const json& object = *parsed;
  if (!object.is_object()) return Error("invalid type: expected a settings object");
  AppSettings settings;
  std::string error;
  if (!read_string(object, "self_name", settings.self_name, error) ||
      !read_string(object, "password", settings.password, error) ||
      !read_bool(object, "remote_enabled", settings.remote_enabled, error) ||
      !read_bool(object, "deletable", settings.deletable, error)) {
    return Error(error);
  }
  return settings;
}

Result<std::vector<SharedResource>> parse_resources(std::string_view text) {
  auto parsed = parse_with_record_keys(
      text, 2, {"id", "kind", "label", "target", "is_directory", "link_id", "created_at"});
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_array()) return Error("invalid type: expected a sequence of resources");
  std::vector<SharedResource> resources;
  resources.reserve(parsed->size());
  for (const json& element : *parsed) {
    SharedResource resource;
    std::string error;
    if (!read_resource(element, resource, error)) return Error(error);
    resources.push_back(std::move(resource));
  }
  return resources;
}

Result<std::string> to_pretty_text(const Json& value) {
  try {
    return value.dump(2);
  } catch (const Json::exception& error) {
    return Error(error.what()).context("serialize json failed");
  }
}

}  // namespace app_core
