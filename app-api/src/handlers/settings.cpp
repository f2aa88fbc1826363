/*
 * Reads and replaces the device settings. Both handlers run deferred and answer through
 * settings_body. That function adds the browse root, router IPv6 support and the link status to
 * the settings JSON, with the server ID blanked while the remote service is off. An update is
 * validated first, then applied to the engine, then stored; the reply shows the stored values.
 */
#include <array>

#include "app_api/extract.h"
#include "app_core/log.h"
#include "app_core/text.h"
#include "handlers.h"

namespace app_api::handlers {
namespace {

struct UpdateSettingsRequest {
  // The JSON field names accepted from the request body. Three are required; deletable may be
  // absent.
  static constexpr std::array<std::string_view, 4> kFields{"self_name", "password", "remote_enabled", "deletable"};
  static UpdateSettingsRequest read(app_core::FieldReader& reader) {
    UpdateSettingsRequest out;
    out.self_name = reader.string("self_name");
    out.password = reader.string("password");
    out.remote_enabled = reader.boolean("remote_enabled");
    out.deletable = reader.optional_boolean("deletable");
    return out;
  }
  std::string self_name;
  std::string password;
  bool remote_enabled = false;
  std::optional<bool> deletable;
};

// The server ID is only shown while the remote service is switched on.
app_core::LinkStatus visible_status(app_core::LinkStatus status, bool remote_enabled) {
  // The status is taken by value, so only this copy loses the code.
  if (!remote_enabled) status.remote_code.clear();
  return status;
}

HttpResponse settings_body(const ApiState& state, const app_core::AppSettings& settings,
                           const app_core::LinkStatus& status) {
  app_core::Json payload = app_core::to_json(settings);
  payload["browse_root"] = app_core::path_text(state.browse_root);
  payload["ipv6_supported"] = state.engine.router_supporting_ipv6();
  payload["link"] = app_core::to_json(status);
  return ok_response(std::move(payload));
}

}  // namespace

HttpReply get_settings(const ApiState& state, RouteRequest&) {
  return HttpReply::defer([state] {
    const auto settings = state.storage.get_settings();
    // Visibility follows the stored remote_enabled flag, not anything in the request.
    return settings_body(state, settings, visible_status(state.engine.status(), settings.remote_enabled));
  });
}

HttpReply update_settings(const ApiState& state, RouteRequest& request) {
  UpdateSettingsRequest body;
  if (auto rejection = json_body(request.http, body)) return *rejection;
  return HttpReply::defer([state, body = std::move(body)]() mutable {
    app_core::AppSettings settings;
    // Trimmed before the empty check, so a name of only spaces is rejected.
    settings.self_name = app_core::trim_unicode(body.self_name);
    if (settings.self_name.empty()) return ApiError::bad_request("device name is required").response();
    // The password is trimmed too, so surrounding whitespace never becomes part of it.
    settings.password = app_core::trim_unicode(body.password);
    settings.remote_enabled = body.remote_enabled;
    // Only checked when it is going to be used.
    if (settings.remote_enabled && !state.engine.password_allowed_for_remote(settings.password)) {
      return ApiError::bad_request("password is not allowed for remote link").response();
    }
    // A missing deletable becomes false rather than keeping the previous value.
    settings.deletable = body.deletable.value_or(false);

    // The SDK first, then the file: a failed write leaves the SDK changed,
    // and the settings synchronisation carries its values back.
    auto applied = state.engine.apply_settings(settings);
    if (!applied) return ApiError::internal(applied.error()).response();
    // The reply shows the status the engine returned after applying, filtered by the new remote
    // flag.
    const auto status = visible_status(std::move(*applied), settings.remote_enabled);
    auto stored = state.storage.update_settings(settings);
    if (!stored) return ApiError::internal(stored.error()).response();

    LOG_INFO("app_api::handlers::settings", "settings updated",
             {{"remote_enabled", stored->remote_enabled}, {"backend", status.backend}, {"server_id", status.remote_code}});
    // The reply is built from what storage returned, not from the request.
    return settings_body(state, *stored, status);
  });
}

}  // namespace app_api::handlers
