// The server's single HTTP application: console assets, the /v1 API, the
// plain-text 404 fallback.
#pragma once

#include <memory>

#include "app_api/api.h"
#include "app_api/cross_site.h"
#include "app_api/http.h"

namespace tamsel {

// Refuses what `policy` refuses, answers CORS preflights itself, keeps
// requests without a live session out while state.login is on (the login
// page at /login, app_api::login_gate) and lets allowed origins read the
// answers; everything else goes to the routes.
// The HTTP layer must add policy->common_headers() to every response.
app_api::HttpHandler build_router(app_api::ApiState state, std::shared_ptr<const app_api::CrossSitePolicy> policy);

}  // namespace tamsel
