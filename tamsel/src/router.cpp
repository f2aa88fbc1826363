#include "tamsel/router.h"

#include "app_core/model.h"

namespace tamsel {

app_api::HttpHandler build_router(app_api::ApiState state) {
  return [state = std::move(state)](app_api::HttpRequest& request) -> app_api::HttpReply {
    const bool read = request.method == "GET" || request.method == "HEAD";
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (read && path == "/v1/health") {
      app_core::Json body = {{"ok", true}, {"service", app_api::kServiceName}, {"version", app_api::kServiceVersion}};
      return app_api::HttpResponse::json(200, body.dump());
    }
    return app_api::HttpResponse::text(404, "not found");
  };
}

}  // namespace tamsel
