// Rendering of a resource list for the list command: an indented tree for
// people, or one JSON object for scripts. Pure functions of the list.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "morvane_headset/resource_list.h"

namespace morvane_headset::cli {

// Server strings are shown with control characters replaced, so a hostile
// name cannot drive the terminal.
void print_list_text(const ResourceList& list, std::ostream& out);

// {"version", "folders": [{"nodes": [...]}], "urls": [...], "media_servers": [...]};
// bytes that are not UTF-8 become U+FFFD when dumped.
nlohmann::json list_to_json(const ResourceList& list);
void print_list_json(const ResourceList& list, std::ostream& out);

}  // namespace morvane_headset::cli
