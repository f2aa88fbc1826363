/*
 * Serves the web console's embedded files from generated tables. Fixed files return views of their
 * blob. Images and help pages are found by binary search in sorted name arrays, whose indexes
 * match the blob arrays. Compile-time checks stop the build when a name list is unsorted or
 * repeats a name.
 */
#include "web_ui/assets.h"

#include <algorithm>
#include <array>
#include <cstddef>

// Generated at build time from the files in web-ui/ (see embed_assets.cmake).
#include "embedded_assets.inc"

namespace web_ui {
namespace {

using embedded::Blob;

// adjacent_find with greater_equal finds the first pair where a name is not strictly less than the
// next. Finding none means strictly increasing, so there are no duplicates.
static_assert(std::ranges::adjacent_find(embedded::kImageNames, std::ranges::greater_equal{}) ==
                  embedded::kImageNames.end(),
              "image names must be sorted and unique for the binary search");
static_assert(std::ranges::adjacent_find(embedded::kHelpNames, std::ranges::greater_equal{}) ==
                  embedded::kHelpNames.end(),
              "help page names must be sorted and unique for the binary search");

// A view over the blob's bytes with no copy, so it needs no terminator.
std::string_view view(const Blob& blob) { return {reinterpret_cast<const char*>(blob.data), blob.size}; }

// Binary search of `name` in the sorted `names`; the blob at the same index.
template <std::size_t N>
std::optional<std::string_view> find(const std::array<std::string_view, N>& names, const std::array<Blob, N>& blobs,
                                     std::string_view name) {
  const auto it = std::ranges::lower_bound(names, name);
  // lower_bound alone is not enough: for "logo" it would land on "logo.png", which the exact
  // comparison rejects.
  if (it == names.end() || *it != name) return std::nullopt;
  // The name's index selects the blob at the same index in the parallel array.
  return view(blobs[static_cast<std::size_t>(it - names.begin())]);
}

}  // namespace

std::string_view index_html() { return view(embedded::kIndexHtml); }

std::string_view app_css() { return view(embedded::kAppCss); }

std::string_view app_js() { return view(embedded::kAppJs); }

std::string_view login_html() { return view(embedded::kLoginHtml); }

std::string_view login_js() { return view(embedded::kLoginJs); }

std::string_view shared_js() { return view(embedded::kSharedJs); }

std::optional<std::string_view> image_asset(std::string_view name) {
  return find(embedded::kImageNames, embedded::kImages, name);
}

std::span<const std::string_view> image_names() { return embedded::kImageNames; }

std::optional<std::string_view> help_page(std::string_view name) {
  return find(embedded::kHelpNames, embedded::kHelpPages, name);
}

std::span<const std::string_view> help_page_names() { return embedded::kHelpNames; }

}  // namespace web_ui
