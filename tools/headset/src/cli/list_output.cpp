// Text and JSON forms of the resource list.
#include "list_output.h"

#include <string>
#include <unordered_map>

namespace morvane_headset::cli {
namespace {

constexpr int kIndentPerLevel = 2;
constexpr int kJsonIndent = 2;

// Each C0 control byte and DEL is replaced by '?'. The cast to unsigned char keeps bytes of 0x80
// and above from comparing as negative, so they pass through and UTF-8 text stays intact.
std::string printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return shown;
}

// Shares are numbered from 1 for people, so `index` 0 prints "share 1".
void print_folder(const Folder& folder, std::size_t index, std::ostream& out) {
  out << "share " << index + 1 << ": ";
  if (folder.nodes.empty()) {
    out << "empty or missing\n";
    return;
  }
  out << folder.nodes.size() << (folder.nodes.size() == 1 ? " entry\n" : " entries\n");
  // Pre-order puts every parent before its children, so depths fill in one pass.
  std::unordered_map<std::int32_t, int> depth_of;
  for (const Node& node : folder.nodes) {
    const auto parent = depth_of.find(node.parent_id);
    // A node whose parent id has not been seen, such as a top-level entry, gets depth 1 and two
    // spaces of indent; its child gets depth 2 and four spaces. A node listed before its parent
    // would print at depth 1.
    const int depth = parent == depth_of.end() ? 1 : parent->second + 1;
    depth_of[node.id] = depth;
    out << std::string(static_cast<std::size_t>(depth * kIndentPerLevel), ' ') << (node.is_dir ? "[dir]  " : "[file] ")
        << "id " << node.id << "  " << node.size << " bytes  " << printable(node.path) << '\n';
  }
}

}  // namespace

// The counts print before each section, so a reader sees "urls: 0" rather than a missing heading
// when a section is empty.
void print_list_text(const ResourceList& list, std::ostream& out) {
  out << "shares: " << list.folders.size() << '\n';
  for (std::size_t i = 0; i < list.folders.size(); ++i) print_folder(list.folders[i], i, out);
  out << "urls: " << list.urls.size() << '\n';
  for (const std::string& url : list.urls) out << "  " << printable(url) << '\n';
  out << "media servers: " << list.media_servers.size() << '\n';
  for (const MediaServer& server : list.media_servers) {
    out << "  " << media_protocol_name(server.protocol) << "  port " << server.port << "  text1 \""
        << printable(server.text1) << "\"  text2 \"" << printable(server.text2) << "\"  text3 \""
        << printable(server.text3) << "\"  text4 \"" << printable(server.text4) << "\"  text5 \""
        << printable(server.text5) << "\"\n";
  }
}

// nlohmann::json objects keep their keys sorted, so the key order written here does not reach the
// output. The protocol goes out both as its raw value and as its name.
nlohmann::json list_to_json(const ResourceList& list) {
  nlohmann::json folders = nlohmann::json::array();
  for (const Folder& folder : list.folders) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const Node& node : folder.nodes) {
      nodes.push_back({{"id", node.id},
                       {"path", node.path},
                       {"name", node.name},
                       {"ext", node.ext},
                       {"atime", node.atime},
                       {"ctime", node.ctime},
                       {"mtime", node.mtime},
                       {"size", node.size},
                       {"is_dir", node.is_dir},
                       {"parent_id", node.parent_id},
                       {"child_ids", node.child_ids}});
    }
    folders.push_back({{"nodes", std::move(nodes)}});
  }
  nlohmann::json servers = nlohmann::json::array();
  for (const MediaServer& server : list.media_servers) {
    servers.push_back({{"protocol", server.protocol},
                       {"protocol_name", media_protocol_name(server.protocol)},
                       {"text1", server.text1},
                       {"text2", server.text2},
                       {"text3", server.text3},
                       {"port", server.port},
                       {"text4", server.text4},
                       {"text5", server.text5}});
  }
  return {{"version", list.version},
          {"folders", std::move(folders)},
          {"urls", list.urls},
          {"media_servers", std::move(servers)}};
}

void print_list_json(const ResourceList& list, std::ostream& out) {
  // Indent 2, with ensure_ascii off so text stays UTF-8. The replace handler stops dump from
  // throwing when a server string holds invalid UTF-8.
  out << list_to_json(list).dump(kJsonIndent, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace morvane_headset::cli
