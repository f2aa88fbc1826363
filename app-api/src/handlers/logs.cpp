/*
 * Serves stored log entries in pages, positioned by the optional query numbers "after" and
 * "limit".
 */
#include <array>

#include "app_api/extract.h"
#include "handlers.h"

namespace app_api::handlers {

HttpReply list_logs(const ApiState& state, RouteRequest& request) {
  static constexpr std::array<std::string_view, 2> kParams{"after", "limit"};
  std::map<std::string, std::string, std::less<>> params;
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> limit;
  // The map must be filled before the two reads below; an invalid number gets 400.
  if (auto rejection = query_params(request, kParams, params)) return *rejection;
  if (auto rejection = query_u64(params, "after", after)) return *rejection;
  if (auto rejection = query_u64(params, "limit", limit)) return *rejection;

  app_core::Json entries = app_core::Json::array();
  // Missing values default to 0 and 200: "?after=5" calls entries_after(5, 200), and a bare
  // request calls entries_after(0, 200).
  for (const auto& entry : state.logs.entries_after(after.value_or(0), limit.value_or(200))) {
    entries.push_back(to_json(entry));
  }
  app_core::Json payload = app_core::Json::object();
  payload["entries"] = std::move(entries);
  return ok_response(std::move(payload));
}

}  // namespace app_api::handlers
