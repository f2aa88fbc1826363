#include "tamsel/router.h"

#include <map>
#include <memory>
#include <optional>

#include "app_api/extract.h"
#include "app_api/routes.h"
#include "app_core/thread_annotations.h"
#include "web_ui/assets.h"

namespace tamsel {
namespace {

using app_api::HttpReply;
using app_api::HttpResponse;
using app_api::RouteRequest;

// A compiled-in file as a body the HTTP layer sends without copying it:
// each file is copied into a shared string once, when first asked for.
app_core::Mutex g_assets_mutex;  // guards g_shared_assets
std::map<const char*, std::shared_ptr<const std::string>> g_shared_assets APP_GUARDED_BY(g_assets_mutex);

std::shared_ptr<const std::string> shared_asset(std::string_view bytes) {
  app_core::MutexLock lock(g_assets_mutex);
  auto& body = g_shared_assets[bytes.data()];
  if (!body) body = std::make_shared<const std::string>(bytes);
  return body;
}

HttpResponse asset(std::string_view content_type, std::string_view bytes) {
  return HttpResponse{200, {}, {}, content_type, shared_asset(bytes)};
}

HttpReply image(RouteRequest& request) {
  std::string name;
  if (auto rejection = app_api::path_text(request, "name", name)) return *rejection;
  auto bytes = web_ui::image_asset(name);
  if (!bytes) return HttpResponse::text(404, "not found");
  HttpResponse response = asset("image/png", *bytes);
  response.headers.emplace_back("Cache-Control", "public, max-age=86400");
  return response;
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

// `reply` with `headers` added to its response, once the work it hands
// over (if any) has produced one.
HttpReply with_headers(HttpReply reply, std::shared_ptr<const app_api::HttpHeaders> headers) {
  if (reply.blocking) {
    reply.blocking = [work = std::move(reply.blocking), headers = std::move(headers)] {
      return with_headers(work(), headers);
    };
    return reply;
  }
  auto& response = reply.response.headers;
  response.insert(response.end(), headers->begin(), headers->end());
  return reply;
}

// The login page while login is on and the browser has no live session;
// otherwise the console itself.
HttpReply login_page(const std::shared_ptr<app_api::ConsoleLogin>& login, RouteRequest& request) {
  if (!login || !login->enabled() || login->touch(app_api::session_cookie_value(request.http))) {
    return HttpResponse{303, {{"Location", "/"}}, {}, {}, nullptr};
  }
  return asset("text/html; charset=utf-8", web_ui::login_html());
}

}  // namespace

app_api::HttpHandler build_router(app_api::ApiState state, std::shared_ptr<const app_api::CrossSitePolicy> policy) {
  auto login = state.login;
  auto script = [](std::string_view (*bytes)()) {
    return [bytes](RouteRequest&) -> HttpReply { return asset("application/javascript; charset=utf-8", bytes()); };
  };
  app_api::Router router;
  router
      .route("GET", "/",
             [](RouteRequest&) -> HttpReply { return asset("text/html; charset=utf-8", web_ui::index_html()); })
      .route("GET", "/assets/app.css",
             [](RouteRequest&) -> HttpReply { return asset("text/css; charset=utf-8", web_ui::app_css()); })
      .route("GET", "/assets/app.js", script(web_ui::app_js))
      .route("GET", "/assets/login.js", script(web_ui::login_js))
      .route("GET", "/assets/shared.js", script(web_ui::shared_js))
      .route("GET", "/assets/images/:name", image)
      .route("GET", "/login", [login](RouteRequest& request) { return login_page(login, request); })
      .route("GET", "/help/:name", help_page)
      .merge(app_api::routes(std::move(state)))
      .fallback([](RouteRequest&) -> HttpReply { return HttpResponse::text(404, "not found"); });

  // Refusals, preflights and requests locked out by the login are
  // answered here and never reach a handler.
  return [router = std::move(router), policy = std::move(policy),
          login = std::move(login)](app_api::HttpRequest& request) -> HttpReply {
    if (auto refusal = policy->check(request)) return std::move(*refusal);
    if (app_api::is_preflight(request)) return policy->preflight(request);
    // Without a live session while login is on: the login page or 401.
    std::optional<HttpResponse> locked_out;
    if (login) locked_out = app_api::login_gate(*login, request);
    HttpReply reply = locked_out ? HttpReply(std::move(*locked_out)) : router.dispatch(request);
    auto allowing = policy->allowing(request);
    if (allowing.empty()) return reply;
    return with_headers(std::move(reply), std::make_shared<const app_api::HttpHeaders>(std::move(allowing)));
  };
}

}  // namespace tamsel
