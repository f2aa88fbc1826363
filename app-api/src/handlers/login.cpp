/*
 * Handlers for console login status, password login and logout. ConsoleLogin decides each attempt
 * and issues or clears cookies; these handlers map its outcomes to HTTP responses and log lines.
 */
#include <array>

#include "app_api/extract.h"
#include "app_core/log.h"
#include "handlers.h"

namespace app_api::handlers {
namespace {

constexpr const char* kTarget = "app_api::login";

struct LoginRequest {
  static constexpr std::array<std::string_view, 1> kFields{"password"};
  static LoginRequest read(app_core::FieldReader& reader) { return LoginRequest{reader.string("password")}; }
  std::string password;
};

// A missing login object and a disabled one both count as off; every state.login dereference sits
// behind this test or a null check.
bool login_on(const ApiState& state) { return state.login && state.login->enabled(); }

// The client's address for a log line; the HTTP layer always fills it, but
// an in-process caller may not.
std::string address_of(const HttpRequest& request) {
  return request.peer_address.empty() ? std::string("unknown") : request.peer_address;
}

}  // namespace

HttpReply login_status(const ApiState& state, RouteRequest& request) {
  app_core::Json payload = app_core::Json::object();
  payload["login_required"] = login_on(state);
  // The && short-circuit means touch runs only when login is on.
  payload["logged_in"] = login_on(state) && state.login->touch(session_cookie_value(request.http));
  return ok_response(std::move(payload));
}

HttpReply login(const ApiState& state, RouteRequest& request) {
  LoginRequest body;
  // The body is parsed before the on/off test, so malformed JSON gets a rejection even when login
  // is off.
  if (auto rejection = json_body(request.http, body)) return *rejection;
  if (!login_on(state))
    return ApiError::bad_request("console login is off (NAS_CONSOLE_PASSWORD is not set)").response();
  const std::string address = address_of(request.http);
  auto attempt = state.login->attempt(address, body.password);
  // The password bytes are zeroed right after the attempt, on every later path, including the
  // error return.
  body.password.assign(body.password.size(), '\0');
  if (!attempt) return ApiError::internal(attempt.error()).response();

  using Outcome = ConsoleLogin::Attempt::Outcome;
  switch (attempt->outcome) {
    case Outcome::kAccepted: {
      LOG_INFO(kTarget, "console login succeeded", {{"address", address}});
      HttpResponse response = ok_response(app_core::Json::object());
      // no-store keeps the response that carries the session cookie out of caches.
      response.headers.emplace_back("Set-Cookie", state.login->session_cookie(attempt->session));
      response.headers.emplace_back("Cache-Control", "no-store");
      return response;
    }
    case Outcome::kWrongPassword:
      // The running failure count is logged with the address.
      LOG_WARN(kTarget, "console login failed: wrong password",
               {{"address", address}, {"failures", attempt->failures}});
      return ApiError::unauthorized("wrong password").response();
    case Outcome::kLimited: {
      // The same number of seconds appears in the message and in the Retry-After header.
      const auto seconds = attempt->retry_after.count();
      // Once per window: a client that keeps trying must not flood the log.
      if (attempt->first_refusal) {
        LOG_WARN(kTarget, "console login refused: too many failed attempts",
                 {{"address", address}, {"retry_after_s", seconds}});
      }
      HttpResponse response =
          ApiError::too_many_requests("too many failed login attempts; try again in " + std::to_string(seconds) + " s")
              .response();
      response.headers.emplace_back("Retry-After", std::to_string(seconds));
      return response;
    }
  }
  // Reached only when the outcome holds a value that no case above names.
  return ApiError::bad_request("unexpected login outcome").response();
}

HttpReply logout(const ApiState& state, RouteRequest& request) {
  // Without a login object, logout only clears the cookie.
  if (state.login) {
    const std::string_view session = session_cookie_value(request.http);
    // Logged only when login is on and touch accepts the session, so stale or missing cookies
    // leave no log line.
    if (login_on(state) && state.login->touch(session)) {
      LOG_INFO(kTarget, "console logout", {{"address", address_of(request.http)}});
    }
    // logout is called even when login is off or touch refused the session.
    state.login->logout(session);
  }
  HttpResponse response = ok_response(app_core::Json::object());
  // The cookie is cleared on every call, so logout succeeds even without a session.
  response.headers.emplace_back("Set-Cookie", ConsoleLogin::cleared_cookie());
  return response;
}

}  // namespace app_api::handlers
