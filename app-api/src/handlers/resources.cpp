#include <sys/stat.h>

#include <array>

#include "app_api/extract.h"
#include "app_core/text.h"
#include "handlers.h"

namespace app_api::handlers {
namespace {

using app_core::ResourceKind;

struct AddUrlRequest {
  static constexpr std::array<std::string_view, 2> kFields{"url", "label"};
  static AddUrlRequest read(app_core::FieldReader& reader) {
    return {reader.string("url"), reader.optional_string("label")};
  }
  std::string url;
  std::optional<std::string> label;
};

struct AddFileFolderRequest {
  static constexpr std::array<std::string_view, 2> kFields{"path", "label"};
  static AddFileFolderRequest read(app_core::FieldReader& reader) {
    return {reader.string("path"), reader.optional_string("label")};
  }
  std::string path;
  std::optional<std::string> label;
};

HttpResponse resource_body(const app_core::SharedResource& resource) {
  app_core::Json payload = app_core::Json::object();
  payload["resource"] = app_core::to_json(resource);
  return ok_response(std::move(payload));
}

HttpResponse resources_body(const std::vector<app_core::SharedResource>& resources) {
  app_core::Json payload = app_core::Json::object();
  payload["resources"] = app_core::to_json(resources);
  return ok_response(std::move(payload));
}

// Whether `path` is a directory, following links; unknown when its metadata
// cannot be read.
std::optional<bool> probe_directory(const std::string& path) {
  // No file-system path holds a NUL; stat would see only the part before it.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return S_ISDIR(info.st_mode);
}

}  // namespace

// Built once per version of the list and then shared by every answer until
// the list changes: a long list costs its serialisation once, not per
// request (the console polls it).
HttpReply list_resources(const ApiState& state, RouteRequest&) {
  if (auto body = state.resource_list_cache->find(state.storage.resources_version())) {
    return HttpResponse::json(200, std::move(body));
  }
  auto [version, resources] = state.storage.list_resources_versioned();
  HttpResponse response = resources_body(resources);
  if (response.status != 200) return response;
  auto body = std::make_shared<const std::string>(std::move(response.body));
  state.resource_list_cache->keep(version, body);
  return HttpResponse::json(200, std::move(body));
}

HttpReply add_url(const ApiState& state, RouteRequest& request) {
  AddUrlRequest body;
  if (auto rejection = json_body(request.http, body)) return *rejection;
  return HttpReply::defer([state, body = std::move(body)]() mutable {
    std::string url(app_core::trim_unicode(body.url));
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return ApiError::bad_request("url must start with http:// or https://").response();
    }
    auto link_id = state.engine.add_http_resource(url);
    if (!link_id) return ApiError::internal(link_id.error()).response();
    // A failure here leaves the resource registered with the SDK until the
    // next restart, but not listed.
    auto stored = state.storage.add_resource(ResourceKind::Url, url, std::move(body.label), std::nullopt, *link_id);
    if (!stored) return ApiError::internal(stored.error()).response();
    return resource_body(*stored);
  });
}

HttpReply add_file_folder(const ApiState& state, RouteRequest& request) {
  AddFileFolderRequest body;
  if (auto rejection = json_body(request.http, body)) return *rejection;
  return HttpReply::defer([state, body = std::move(body)]() mutable {
    std::string path(app_core::trim_unicode(body.path));
    if (path.empty()) return ApiError::bad_request("path is required").response();
    // Any path is accepted, existing or not, inside the browse root or not.
    const auto is_directory = probe_directory(path);
    auto link_id = state.engine.add_file_folder_resource(path);
    if (!link_id) return ApiError::internal(link_id.error()).response();
    auto stored = state.storage.add_resource(ResourceKind::FileFolder, path, std::move(body.label), is_directory,
                                             *link_id);
    if (!stored) return ApiError::internal(stored.error()).response();
    return resource_body(*stored);
  });
}

HttpReply delete_resource(const ApiState& state, RouteRequest& request) {
  std::uint64_t id = 0;
  if (auto rejection = path_id(request, "id", id)) return *rejection;
  return HttpReply::defer([state, id]() mutable {
    auto removed = state.storage.remove_resource(id);
    if (!removed) return ApiError::internal(removed.error()).response();
    if (!*removed) return ApiError::not_found().response();
    // A record without a link id never got registered in this run.
    if (const auto link_id = (*removed)->link_id) {
      if (auto unregistered = state.engine.remove_resource(*link_id); !unregistered) {
        return ApiError::internal(unregistered.error()).response();
      }
    }
    return resources_body(state.storage.list_resources());
  });
}

HttpReply refresh_resource(const ApiState& state, RouteRequest& request) {
  std::uint64_t id = 0;
  if (auto rejection = path_id(request, "id", id)) return *rejection;
  return HttpReply::defer([state, id] {
    auto resources = state.storage.list_resources();
    auto it = std::find_if(resources.begin(), resources.end(), [id](const auto& r) { return r.id == id; });
    if (it == resources.end()) return ApiError::not_found().response();
    if (it->link_id) {
      if (auto refreshed = state.engine.refresh_resource(*it->link_id); !refreshed) {
        return ApiError::internal(refreshed.error()).response();
      }
    }
    return resources_body(resources);
  });
}

}  // namespace app_api::handlers
