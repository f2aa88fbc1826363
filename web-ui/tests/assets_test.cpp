#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "web_ui/assets.h"

namespace web_ui {
namespace {

const std::filesystem::path kSourceDir = WEB_UI_SOURCE_DIR;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebUiAssets, ImageSetIsTheConsolesSet) {
  // The names the console's page and style sheet refer to; the server must
  // answer for exactly these.
  const std::vector<std::string_view> expected = {
      "add.png",
      "arrow-down.png",
      "checkbox-off.png",
      "checkbox-on.png",
      "chevron-active.png",
      "chevron.png",
      "delete-active.png",
      "delete.png",
      "device-warning.png",
      "devices-active.png",
      "devices.png",
      "empty-guide-page-1.png",
      "empty-guide-page-2.png",
      "help-active.png",
      "help.png",
      "ipv6-active.png",
      "ipv6.png",
      "logo.png",
      "refresh-active.png",
      "refresh.png",
      "resource-folder.png",
      "resource-refresh-hover.png",
      "resource-refresh.png",
      "resource-video.png",
      "settings-active.png",
      "settings-cancel-hover.png",
      "settings-cancel.png",
      "settings-confirm-hover.png",
      "settings-confirm.png",
      "settings-eye-off.png",
      "settings-eye.png",
      "settings.png",
      "tip-active.png",
      "tip.png",
      "toggle-off.png",
      "toggle-on.png",
  };
  const auto names = image_names();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
}

TEST(WebUiAssets, EveryImageIsThePngFileItCameFrom) {
  constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  for (const std::string_view name : image_names()) {
    // A copy, so the lookup cannot succeed by pointer identity with the table.
    const auto bytes = image_asset(std::string(name));
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_TRUE(bytes->starts_with(kPngSignature)) << name;
    EXPECT_EQ(*bytes, read_file(kSourceDir / "images" / name)) << name;
  }
}

TEST(WebUiAssets, ImageLookupNeedsTheExactFileName) {
  const std::string_view misses[] = {
      "",
      "logo",
      "logo.pn",
      "logo.png ",
      " logo.png",
      "logo.png/",
      "LOGO.PNG",
      "Logo.png",
      "logo.PNG",
      "../logo.png",
      "./logo.png",
      "/logo.png",
      "images/logo.png",
      "assets/images/logo.png",
      "%6Cogo.png",
      "logo.png?v=1",
      std::string_view("logo.png\0", 9),
      "index.html",
      "app.css",
      "favicon.ico",
      "a.png",         // before the first name
      "zzz.png",       // after the last name
      "chevron-.png",  // between neighbours
  };
  for (const std::string_view name : misses) {
    EXPECT_FALSE(image_asset(name).has_value()) << '"' << name << '"';
  }
}

TEST(WebUiAssets, TextAssetsAreTheFilesTheyCameFrom) {
  const struct {
    std::string_view (*get)();
    const char* file;
  } cases[] = {
      {index_html, "index.html"},
      {app_css, "app.css"},
      {app_js, "app.js"},
  };
  for (const auto& c : cases) {
    const std::string on_disk = read_file(kSourceDir / c.file);
    EXPECT_FALSE(on_disk.empty()) << c.file;
    EXPECT_EQ(c.get(), on_disk) << c.file;
  }
}

}  // namespace
}  // namespace web_ui
