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

// The console's help pages, linked from the page in place of pages on the
// internet so they work on a NAS without internet access.
HttpReply help_page(RouteRequest& request) {
  std::string name;
  if (auto rejection = app_api::path_text(request, "name", name)) return *rejection;
  auto html = web_ui::help_page(name);
  if (!html) return HttpResponse::text(404, "not found");
  return asset("text/html; charset=utf-8", *html);
}

bool is_preflight(const app_api::HttpRequest& request) {
  return request.method == "OPTIONS" && !request.header("Access-Control-Request-Method").empty();
}

}  // namespace

void add_cors_headers(HttpResponse& response) {
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  response.headers.emplace_back("Access-Control-Expose-Headers", "*");
  response.headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
}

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
      .route("GET", "/help/:name", help_page)
      .merge(app_api::routes(std::move(state)))
      .fallback([](RouteRequest&) -> HttpReply { return HttpResponse::text(404, "not found"); });

  // Preflights are answered here and never reach a handler.
  return [router = std::move(router)](app_api::HttpRequest& request) -> HttpReply {
    if (is_preflight(request)) {
      return HttpResponse{200,
                          {{"Access-Control-Allow-Methods", "*"}, {"Access-Control-Allow-Headers", "*"}},
                          {}};
    }
    return router.dispatch(request);
  };
}

}  // namespace tamsel
