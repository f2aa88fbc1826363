#include "tamsel/router.h"

#include "app_api/extract.h"
#include "app_api/routes.h"
#include "web_ui/assets.h"

namespace tamsel {
namespace {

using app_api::HttpReply;
using app_api::HttpResponse;
using app_api::RouteRequest;

HttpResponse asset(std::string_view content_type, std::string_view bytes) {
  return HttpResponse{200, {{"Content-Type", std::string(content_type)}}, std::string(bytes)};
}

HttpReply image(RouteRequest& request) {
  std::string name;
  if (auto rejection = app_api::path_text(request, "name", name)) return *rejection;
  auto bytes = web_ui::image_asset(name);
  if (!bytes) return HttpResponse::text(404, "not found");
  return HttpResponse{200,
                      {{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=86400"}},
                      std::string(*bytes)};
}

// The permissive cross-origin policy: any origin, method and request header.
void add_cors_headers(HttpResponse& response) {
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  response.headers.emplace_back("Access-Control-Expose-Headers", "*");
  response.headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
}

bool is_preflight(const app_api::HttpRequest& request) {
  return request.method == "OPTIONS" && !request.header("Access-Control-Request-Method").empty();
}

}  // namespace

app_api::HttpHandler build_router(app_api::ApiState state) {
  app_api::Router router;
  router.route("GET", "/", [](RouteRequest&) -> HttpReply {
          return asset("text/html; charset=utf-8", web_ui::index_html());
        })
      .route("GET", "/assets/app.css",
             [](RouteRequest&) -> HttpReply { return asset("text/css; charset=utf-8", web_ui::app_css()); })
      .route("GET", "/assets/app.js",
             [](RouteRequest&) -> HttpReply {
               return asset("application/javascript; charset=utf-8", web_ui::app_js());
             })
      .route("GET", "/assets/images/:name", image)
      .merge(app_api::routes(std::move(state)))
      .fallback([](RouteRequest&) -> HttpReply { return HttpResponse::text(404, "not found"); });

  return [router = std::move(router)](app_api::HttpRequest& request) -> HttpReply {
    // Preflights are answered here and never reach a handler.
    if (is_preflight(request)) {
      HttpResponse preflight{200, {}, {}};
      add_cors_headers(preflight);
      preflight.headers.emplace_back("Access-Control-Allow-Methods", "*");
      preflight.headers.emplace_back("Access-Control-Allow-Headers", "*");
      return preflight;
    }
    HttpReply reply = router.dispatch(request);
    if (!reply.blocking) {
      add_cors_headers(reply.response);
      return reply;
    }
    return HttpReply::defer([work = std::move(reply.blocking)] {
      HttpResponse response = work();
      add_cors_headers(response);
      return response;
    });
  };
}

}  // namespace tamsel
