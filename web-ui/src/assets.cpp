#include "web_ui/assets.h"

#include <algorithm>

// Generated at build time from the files in web-ui/ (see embed_assets.cmake).
#include "embedded_assets.inc"

namespace web_ui {
namespace {

using embedded::Blob;

static_assert(std::ranges::adjacent_find(embedded::kImageNames, std::ranges::greater_equal{}) ==
                  embedded::kImageNames.end(),
              "image names must be sorted and unique for the binary search");

std::string_view view(const Blob& blob) { return {reinterpret_cast<const char*>(blob.data), blob.size}; }

}  // namespace

std::string_view index_html() { return view(embedded::kIndexHtml); }

std::string_view app_css() { return view(embedded::kAppCss); }

std::string_view app_js() { return view(embedded::kAppJs); }

std::optional<std::string_view> image_asset(std::string_view name) {
  const auto& names = embedded::kImageNames;
  const auto it = std::ranges::lower_bound(names, name);
  if (it == names.end() || *it != name) return std::nullopt;
  return view(embedded::kImages[static_cast<std::size_t>(it - names.begin())]);
}

std::span<const std::string_view> image_names() { return embedded::kImageNames; }

}  // namespace web_ui
