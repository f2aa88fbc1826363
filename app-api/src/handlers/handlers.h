// The /v1 handlers, one file per endpoint family. Each runs its extractors
// first (a failure is a plain-text rejection) and then its steps in a fixed
// order, answering at the first failing step without undoing earlier ones.
#pragma once

#include "app_api/api.h"
#include "app_api/router.h"

namespace app_api::handlers {

HttpReply health(RouteRequest& request);

HttpReply list_resources(const ApiState& state, RouteRequest& request);
HttpReply add_url(const ApiState& state, RouteRequest& request);
HttpReply add_file_folder(const ApiState& state, RouteRequest& request);
HttpReply delete_resource(const ApiState& state, RouteRequest& request);
HttpReply refresh_resource(const ApiState& state, RouteRequest& request);

HttpReply get_settings(const ApiState& state, RouteRequest& request);
HttpReply update_settings(const ApiState& state, RouteRequest& request);

HttpReply list_devices(const ApiState& state, RouteRequest& request);
HttpReply set_device_enabled(const ApiState& state, RouteRequest& request);

// GET /v1/login tells whether login is on and the caller logged in;
// POST /v1/login takes {"password"} and sets the session cookie; POST
// /v1/logout ends the caller's session and clears the cookie.
HttpReply login_status(const ApiState& state, RouteRequest& request);
HttpReply login(const ApiState& state, RouteRequest& request);
HttpReply logout(const ApiState& state, RouteRequest& request);

HttpReply list_logs(const ApiState& state, RouteRequest& request);

// GET /v1/scan: where the listing of each file or folder resource stands.
HttpReply scan_status(const ApiState& state, RouteRequest& request);

// GET /metrics: the server's counters in the Prometheus text format.
HttpReply metrics(const ApiState& state, RouteRequest& request);

// Lists one folder inside the browse root.
HttpReply browse(const ApiState& state, RouteRequest& request);

// A cached JPEG still of a video inside the browse root, made with ffmpeg on
// first request.
HttpReply thumbnail(const ApiState& state, RouteRequest& request);

}  // namespace app_api::handlers
