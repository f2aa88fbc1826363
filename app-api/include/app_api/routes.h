// The /v1 API: every route, bound to one ApiState.
#pragma once

#include "app_api/api.h"
#include "app_api/router.h"

namespace app_api {

// GET /v1/health, devices, resources, scan status, file browsing, logs,
// thumbnails and settings, the owner login (/v1/login, /v1/logout), and GET
// /metrics (outside /v1 as scrapers expect, but served like the rest).
// Handlers that touch the store, the engine or the file system
// hand their work to the blocking pool.
Router routes(ApiState state);

}  // namespace app_api
