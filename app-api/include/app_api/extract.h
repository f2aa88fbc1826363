// Request extractors. Each returns a rejection (a plain-text answer with a
// fixed status, never an ErrorBody) or fills its output:
//   JSON body: 415 wrong content type, 400 not JSON, 422 JSON of the wrong shape
//              (413 for a body over the limit comes from the HTTP layer);
//   path id:   400 unless an unsigned 64-bit decimal number;
//   path text: 400 for bad percent-encoding or text that is not UTF-8;
//   query:     400 for a query that does not fit its type.
// Unknown members and query parameters are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_api/router.h"
#include "app_core/json_reader.h"

namespace app_api {

using Rejection = std::optional<HttpResponse>;

// Checks the content type and parses the body, refusing repeated known
// members; `reader` then reads the members.
Rejection parse_json_body(const HttpRequest& request, std::span<const std::string_view> fields,
                          app_core::JsonValue& body);
HttpResponse json_data_rejection(const std::string& message);

// Request types: `kFields` lists their members, `read` fills one from a
// FieldReader (whose first failure makes the request a 422).
template <class T>
Rejection json_body(const HttpRequest& request, T& out) {
  app_core::JsonValue body;
  if (auto rejection = parse_json_body(request, T::kFields, body)) return rejection;
  app_core::FieldReader reader(body, "an object");
  out = T::read(reader);
  if (!reader.ok()) return json_data_rejection(reader.error());
  return std::nullopt;
}

// The segment captured as `name`, percent-decoded.
Rejection path_text(const RouteRequest& request, std::string_view name, std::string& out);
Rejection path_id(const RouteRequest& request, std::string_view name, std::uint64_t& out);

// Decodes the query string (percent-encoding, '+' as a space) into the
// values of the parameters in `known`; a repeated known parameter is a
// rejection.
Rejection query_params(const RouteRequest& request, std::span<const std::string_view> known,
                       std::map<std::string, std::string, std::less<>>& out);
// An unsigned decimal query value (a leading '+' allowed).
Rejection query_u64(const std::map<std::string, std::string, std::less<>>& params, std::string_view name,
                    std::optional<std::uint64_t>& out);

}  // namespace app_api
