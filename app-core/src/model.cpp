/*
 * Turns settings, shared resources, link status and device records into Json objects, and reads
 * settings and resource lists back from text. Each parse first runs parse_json_record with the
 * text, a number and the keys the record declares, then pulls fields one by one through a
 * FieldReader and checks reader.ok() only after all of them are read, so the returned message is
 * whatever the reader holds by then. Keys are written in a fixed order that the tests match
 * character for character, and resource lists also refuse a repeated id.
 */
#include "app_core/model.h"

#include <unordered_set>

#include "app_core/json_reader.h"

namespace app_core {
namespace {

// Reads every field even after a failure; the caller checks the reader once, after the whole
// record.
SharedResource read_resource(FieldReader& reader) {
  SharedResource out;
  out.id = reader.u64("id");
  const std::string kind = reader.string("kind");
  // Only "url" sets the kind; "file_folder" leaves out.kind at its default, which the round-trip
  // test reads back as FileFolder.
  if (kind == "url") {
    out.kind = ResourceKind::Url;
  } else if (reader.ok() && kind != "file_folder") {
    reader.fail("unknown variant `" + kind + "`, expected one of `file_folder`, `url`");
  }
  out.label = reader.string("label");
  out.target = reader.string("target");
  // Absent members stay nullopt; the tests also accept a JSON null for is_directory.
  out.is_directory = reader.optional_boolean("is_directory");
  out.link_id = reader.optional_i32("link_id");
  out.created_at = reader.u64("created_at");
  return out;
}

}  // namespace

std::string_view kind_name(ResourceKind kind) { return kind == ResourceKind::Url ? "url" : "file_folder"; }

std::string_view kind_debug_name(ResourceKind kind) { return kind == ResourceKind::Url ? "Url" : "FileFolder"; }

// duration_cast truncates toward zero, so 1'700'000'000'999 ms gives 1'700'000'000; times before
// the epoch clamp to 0 instead of wrapping when cast to unsigned.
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
  // An absent is_directory is left out entirely, while an absent link_id is written as null; the
  // tests expect both forms.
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
  JsonValue parsed;
  // Only the failure's message is kept, with no context added.
  if (auto failure = parse_json_record(text, 1, {"self_name", "password", "remote_enabled", "deletable"}, parsed)) {
    return Error(failure->message);
  }
  FieldReader reader(parsed, "a settings object");
  AppSettings settings;
  settings.self_name = reader.string("self_name");
  settings.password = reader.string("password");
  settings.remote_enabled = reader.boolean("remote_enabled");
  settings.deletable = reader.boolean("deletable");
  if (!reader.ok()) return Error(reader.error());
  return settings;
}

Result<std::vector<SharedResource>> parse_resources(std::string_view text) {
  JsonValue parsed;
  if (auto failure = parse_json_record(
          text, 2, {"id", "kind", "label", "target", "is_directory", "link_id", "created_at"}, parsed)) {
    return Error(failure->message);
  }
  // A record that parses but is not an array, such as a lone object, is refused here.
  if (!parsed.is_array()) return Error("invalid type: expected a sequence of resources");
  std::vector<SharedResource> resources;
  resources.reserve(parsed.size());
  // Ids are unique in every list the store writes. A file with a repeated
  // id (edited by hand) is refused: the records could not be told apart, so
  // the start-up restore would give only the first one its new link id, and
  // deleting the other would unregister whatever the SDK holds under the
  // stale link id it kept.
  std::unordered_set<std::uint64_t> ids;
  for (const JsonValue& element : parsed) {
    FieldReader reader(element, "a resource object");
    resources.push_back(read_resource(reader));
    // Checked after push_back, so the first bad element ends the parse and no partial list is
    // returned.
    if (!reader.ok()) return Error(reader.error());
    // insert reports false for an id already seen: for ids 2, 3, 2 the third element fails with
    // "duplicate resource id `2`".
    if (!ids.insert(resources.back().id).second) {
      return Error("duplicate resource id `" + std::to_string(resources.back().id) + "`");
    }
  }
  return resources;
}

Result<std::string> to_pretty_text(const Json& value) {
  try {
    // Indents by two spaces; an empty array prints as "[]".
    return value.dump(2);
  } catch (const Json::exception& error) {
    // Any Json::exception from dump becomes an Error whose outer message is the context and whose
    // inner one is the exception text.
    return Error(error.what()).context("serialize json failed");
  }
}

}  // namespace app_core
