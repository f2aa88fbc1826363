// The server's single HTTP application: console assets, the /v1 API, the
// plain-text 404 fallback.
#pragma once

#include "app_api/api.h"
#include "app_api/http.h"

namespace tamsel {

app_api::HttpHandler build_router(app_api::ApiState state);

}  // namespace tamsel
