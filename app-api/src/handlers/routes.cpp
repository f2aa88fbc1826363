/*
 * Maps each method and path to its handler, sharing one copy of the API state among them all, and
 * serves a health answer that never changes.
 */
#include "app_api/routes.h"

#include "handlers.h"

namespace app_api {

// Takes the state by value and moves it into a shared const object. From then on, no handler can
// change it and no route owns a separate copy.
Router routes(ApiState state) {
  // Every handler gets the same state; the lambdas share one copy.
  auto shared = std::make_shared<const ApiState>(std::move(state));
  // Turns a plain handler function into a closure holding the shared pointer, so the state lives
  // as long as any route that uses it.
  auto bind = [shared](HttpReply (*handler)(const ApiState&, RouteRequest&)) {
    return [shared, handler](RouteRequest& request) { return handler(*shared, request); };
  };
  Router router;
  // Health needs no state, so it is registered without bind. Segments such as :id are path
  // parameters the handlers read back by name.
  router.route("GET", "/v1/health", handlers::health)
      .route("GET", "/v1/devices", bind(handlers::list_devices))
      .route("PUT", "/v1/devices/:guid", bind(handlers::set_device_enabled))
      .route("GET", "/v1/resources", bind(handlers::list_resources))
      .route("POST", "/v1/resources/file-folder", bind(handlers::add_file_folder))
      .route("POST", "/v1/resources/url", bind(handlers::add_url))
      .route("DELETE", "/v1/resources/:id", bind(handlers::delete_resource))
      .route("POST", "/v1/resources/:id/refresh", bind(handlers::refresh_resource))
      .route("GET", "/v1/scan", bind(handlers::scan_status))
      .route("GET", "/metrics", bind(handlers::metrics))
      .route("GET", "/v1/fs/browse", bind(handlers::browse))
      .route("GET", "/v1/logs", bind(handlers::list_logs))
      .route("GET", "/v1/media/thumbnail", bind(handlers::thumbnail))
      .route("GET", "/v1/settings", bind(handlers::get_settings))
      .route("PUT", "/v1/settings", bind(handlers::update_settings))
      .route("GET", "/v1/login", bind(handlers::login_status))
      .route("POST", "/v1/login", bind(handlers::login))
      .route("POST", "/v1/logout", bind(handlers::logout));
  return router;
}

namespace handlers {

// The same answer every time: made once, then shared.
HttpReply health(RouteRequest&) {
  // A function-local static is initialised once, even under concurrent first calls, and every
  // later call returns the same shared body.
  static const auto body = [] {
    app_core::Json payload = app_core::Json::object();
    payload["service"] = kServiceName;
    payload["version"] = kServiceVersion;
    // The body comes from ok_response, so its JSON shape matches the other success answers.
    return std::make_shared<const std::string>(ok_response(std::move(payload)).body);
  }();
  return HttpResponse::json(200, body);
}

}  // namespace handlers
}  // namespace app_api
