// The server's single HTTP application: console assets, the /v1 API, the
// plain-text 404 fallback.
#pragma once

#include "app_api/api.h"
#include "app_api/http.h"

namespace tamsel {

// Answers CORS preflights itself; everything else goes to the routes.
app_api::HttpHandler build_router(app_api::ApiState state);

// The permissive cross-origin policy (any origin, method and request
// header). The HTTP layer adds these to every response, its own rejections
// included, so a browser can read them all.
app_api::HttpHeaders cors_headers();

}  // namespace tamsel
