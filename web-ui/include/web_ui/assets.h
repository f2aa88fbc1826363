// The web console's files, compiled into the program: the page, its style
// sheet and script, the login page and its script, the PNG images served under /assets/images/ and the
// help pages served under /help/.
//
// Every view returned here points into static, read-only data that lives as
// long as the program; all functions are safe to call from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace web_ui {

// The console page (index.html), UTF-8.
std::string_view index_html();

// The style sheet (app.css), UTF-8.
std::string_view app_css();

// The script (app.js), UTF-8.
std::string_view app_js();

// The login page (login.html) and its script (login.js), UTF-8: shown while
// the owner login is on and the browser has no session.
std::string_view login_html();
std::string_view login_js();

// The script both pages load first (shared.js): text lookup and local
// storage, UTF-8.
std::string_view shared_js();

// The bytes of the PNG image whose file name is exactly `name`
// (case-sensitive, e.g. "logo.png"); nullopt for any other string,
// including names with path components ("images/logo.png", "../logo.png").
std::optional<std::string_view> image_asset(std::string_view name);

// The file names of all embedded images, sorted (byte order).
std::span<const std::string_view> image_names();

// The HTML (UTF-8) of the help page whose file name is exactly `name`
// ("<topic>.<language>.html", e.g. "remote-service.en.html"); nullopt for any
// other string, with the same exact-match rule as image_asset.
std::optional<std::string_view> help_page(std::string_view name);

// The file names of all embedded help pages, sorted (byte order).
std::span<const std::string_view> help_page_names();

}  // namespace web_ui
