/*
 * Tests that the embedded web-console assets match the source files under WEB_UI_SOURCE_DIR. The
 * image and help-page name lists must be exactly the expected lists, in order. Each lookup must
 * return the file's exact bytes and accept only the exact file name, and each text asset must
 * equal its file. Two tests scan the page, style sheet, scripts and help pages with regexes,
 * checking that each referenced help page and PNG is embedded and that the console links to every
 * help page.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "web_ui/assets.h"

namespace web_ui {
namespace {

// Build-time path to the asset sources; read_file paths are resolved under it.
const std::filesystem::path kSourceDir = WEB_UI_SOURCE_DIR;

// Binary mode keeps the bytes unchanged for exact comparison. If the file cannot be opened, the
// EXPECT records a failure and an empty string comes back, so later comparisons fail as well.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The comparison is of ordered vectors, so the expected list, kept in byte-wise ascending order,
// must match the table entry for entry; adding, dropping or reordering a name fails.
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
  // The length is given explicitly so the view holds exactly the 8 signature bytes of the PNG
  // standard.
  constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  for (const std::string_view name : image_names()) {
    // A copy, so the lookup cannot succeed by pointer identity with the table.
    const auto bytes = image_asset(std::string(name));
    // ASSERT ends the test at the first missing image, since the dereferences below need a value.
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_TRUE(bytes->starts_with(kPngSignature)) << name;
    // The embedded bytes must equal images/<name> on disk, byte for byte.
    EXPECT_EQ(*bytes, read_file(kSourceDir / "images" / name)) << name;
  }
}

TEST(WebUiAssets, ImageLookupNeedsTheExactFileName) {
  // Near misses by case, whitespace, path prefixes, percent-encoding, query strings and a trailing
  // NUL, plus names of other asset kinds; the last three sit before, after and between table
  // entries.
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
    // The quotes make empty names and stray spaces visible in failure output.
    EXPECT_FALSE(image_asset(name).has_value()) << '"' << name << '"';
  }
}

TEST(WebUiAssets, TextAssetsAreTheFilesTheyCameFrom) {
  // Each case pairs a getter returning the embedded text with its file name at the source root.
  const struct {
    std::string_view (*get)();
    const char* file;
  } cases[] = {
      {index_html, "index.html"},
      {app_css, "app.css"},
      {app_js, "app.js"},
      {login_html, "login.html"},
      {login_js, "login.js"},
      {shared_js, "shared.js"},
  };
  for (const auto& c : cases) {
    const std::string on_disk = read_file(kSourceDir / c.file);
    // This keeps the test from passing when both sides are empty, which includes a file that
    // failed to open.
    EXPECT_FALSE(on_disk.empty()) << c.file;
    EXPECT_EQ(c.get(), on_disk) << c.file;
  }
}

TEST(WebUiAssets, HelpPagesAreBothTopicsInBothLanguages) {
  const std::vector<std::string_view> expected = {
      "ipv6-router.en.html",
      "ipv6-router.zh.html",
      "remote-service.en.html",
      "remote-service.zh.html",
  };
  const auto names = help_page_names();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
}

TEST(WebUiAssets, EveryHelpPageIsTheFileItCameFromInItsLanguage) {
  for (const std::string_view name : help_page_names()) {
    const auto html = help_page(std::string(name));
    ASSERT_TRUE(html.has_value()) << name;
    EXPECT_EQ(*html, read_file(kSourceDir / "help" / name)) << name;
    // The language in the name is the language the page declares.
    const std::string_view declared =
        name.find(".en.") != std::string_view::npos ? "<html lang=\"en\">" : "<html lang=\"zh-CN\">";
    EXPECT_NE(html->find(declared), std::string_view::npos) << name;
  }
}

TEST(WebUiAssets, HelpPageLookupNeedsTheExactFileName) {
  const std::string_view misses[] = {
      "",
      "remote-service",
      "remote-service.html",
      "remote-service.EN.html",
      "Remote-service.en.html",
      "remote-service.fr.html",
      "remote-service.en.html/",
      "help/remote-service.en.html",
      "../remote-service.en.html",
      "remote-service.en.htm",
      "logo.png",
      "index.html",
      "a.html",
      "zzz.html",
  };
  for (const std::string_view name : misses) {
    EXPECT_FALSE(help_page(name).has_value()) << '"' << name << '"';
  }
}

// Every "/help/<name>" that the console and the help pages link to is an
// embedded page, and the console links to every page.
TEST(WebUiAssets, HelpLinksNameEmbeddedPages) {
  // Group 1 is the page name after "/help/", ending at the first character outside the class, such
  // as a quote, '#' or '?'.
  const std::regex link(R"(/help/([A-Za-z0-9._-]+))");
  std::set<std::string> linked_by_console;
  auto check = [&](std::string_view source, std::string_view text, std::set<std::string>* collect) {
    // sregex_iterator needs std::string iterators, and the match results point into this copy.
    const std::string copy(text);
    for (auto it = std::sregex_iterator(copy.begin(), copy.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      EXPECT_TRUE(help_page(name).has_value()) << source << " links to missing help page " << name;
      // Only console sources collect names; help pages pass nullptr, so their links are checked
      // but do not count toward coverage.
      if (collect) collect->insert(name);
    }
  };
  check("app.js", app_js(), &linked_by_console);
  check("index.html", index_html(), &linked_by_console);
  for (const std::string_view name : help_page_names()) check(name, *help_page(name), nullptr);
  // Each listed page must be among the names linked from app.js or index.html.
  for (const std::string_view name : help_page_names()) {
    EXPECT_TRUE(linked_by_console.contains(std::string(name))) << "the console never links to " << name;
  }
}

// Every PNG file name that the page, style sheet, script or help pages name
// is one the server answers for.
TEST(WebUiAssets, EveryImageNamedByTheConsoleIsEmbedded) {
  // Matches lowercase names with digits and hyphens, so "images/logo.png" in a source yields
  // "logo.png".
  const std::regex png(R"([a-z0-9-]+\.png)");
  std::vector<std::pair<std::string, std::string>> sources = {{"index.html", std::string(index_html())},
                                                              {"app.css", std::string(app_css())},
                                                              {"app.js", std::string(app_js())},
                                                              {"login.html", std::string(login_html())}};
  for (const std::string_view name : help_page_names()) sources.emplace_back(name, *help_page(name));
  std::size_t found = 0;
  for (const auto& [source, text] : sources) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), png); it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(image_asset(it->str()).has_value()) << source << " names missing image " << it->str();
      ++found;
    }
  }
  // found counts every match, repeats included; the floor catches a regex or source that quietly
  // matches almost nothing.
  EXPECT_GT(found, 30u);
}

}  // namespace
}  // namespace web_ui
