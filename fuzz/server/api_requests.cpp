// The API's request bodies, path parameters and query strings, and the
// cross-site checks in front of them, through the server's real router
// (tamsel::build_router) and handlers without the network: the request is
// the plain HttpRequest the HTTP layer hands over, and work the router
// defers to the blocking pool runs inline.
//
// The state is built as the server builds it, over the in-process link
// backend, a store in a scratch folder and a small browse tree. No request
// can start ffmpeg: the tree's only regular video file has its still in the
// cache already (made at start from the documented cache name), and a
// request that would hand work to the thumbnail pool stops the program.
//
// Every input starts from the same state (ResetState), so an input replays
// alone as it ran.
//
// Input: byte 0 picks the route (or a raw target), byte 1 the method and
// the Content-Type, byte 2 the Host and the Origin; the rest is split at
// NUL bytes into: path parameter (or raw target), query string, body,
// Host, Origin, Content-Type, method or Access-Control-Request-Method.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_api/api.h"
#include "app_api/cross_site.h"
#include "app_core/log.h"
#include "app_core/siphash.h"
#include "app_core/text.h"
#include "app_link/engine.h"
#include "app_storage/storage.h"
#include "scratch_folder.h"
#include "tamsel/logging.h"
#include "tamsel/router.h"

namespace {

namespace fs = std::filesystem;
using app_api::HttpRequest;
using app_api::HttpResponse;
using app_core::Json;
using fuzz_server::Check;

constexpr std::string_view kHost = "127.0.0.1:18080";
constexpr std::string_view kAllowedOrigin = "http://console.example:8080";
constexpr std::string_view kStillBytes = "\xFF\xD8\xFF\xE0 still of cached.mp4";

// The server's capture layer without its console: the filter from the
// default directives, events flattened into the runtime log buffer. Every
// line must be UTF-8: one that is not would make every later GET /v1/logs
// fail, so it is caught here, where the stack shows who logged it.
class BufferSubscriber final : public app_core::log::Subscriber {
 public:
  explicit BufferSubscriber(app_api::RuntimeLogBuffer buffer)
      : filter_(*tamsel::LogFilter::parse(tamsel::kDefaultLogDirectives)), buffer_(std::move(buffer)) {}
  bool enabled(app_core::log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void on_event(const app_core::log::Event& event) override {
    std::string line = tamsel::flatten_event(event);
    Check(app_core::is_valid_utf8(line), "log lines are UTF-8");
    buffer_.push(app_core::log::level_name(event.level), event.target, std::move(line));
  }

 private:
  const tamsel::LogFilter filter_;
  const app_api::RuntimeLogBuffer buffer_;
};

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(out.good(), "the fixture can be written");
}

template <class T>
void AppendLe(std::string& bytes, T value) {
  for (std::size_t i = 0; i < sizeof value; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The documented cache name of a video's still: SipHash-1-3 (zero key) over
// the path text, 0xFF, the size (u64), the modification time's seconds
// (i64) and nanoseconds (u32), little-endian; 16 hex digits and ".jpg".
std::string CacheName(const fs::path& video) {
  struct stat info;
  Check(::stat(video.c_str(), &info) == 0, "the cached video exists");
  std::string bytes = app_core::path_text(video) + '\xFF';
  AppendLe(bytes, static_cast<std::uint64_t>(info.st_size));
  AppendLe(bytes, static_cast<std::int64_t>(info.st_mtim.tv_sec));
  AppendLe(bytes, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
  const auto hash = app_core::siphash13({}, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.jpg", static_cast<unsigned long long>(hash));
  return name;
}

// The browse tree: folders, files, a hidden one, a name that is not UTF-8,
// links inside and out of the root, a dangling one, a FIFO and a folder
// with video names, and one video whose still is cached.
void MakeBrowseTree(const fs::path& scratch, const fs::path& root, const fs::path& thumbs) {
  fs::create_directories(root / "Movies" / "Series");
  fs::create_directories(root / "Trailer.MKV");
  WriteFile(root / "Movies" / "clip.txt", "not a video");
  WriteFile(root / "Movies" / "\xC3\x9Cnicode \xC3\x91" "ame.txt", "");
  WriteFile(root / "notes.txt", "notes");
  WriteFile(root / ".hidden", "");
  WriteFile(root / "name\xFF.txt", "");
  WriteFile(scratch / "outside.mp4", "outside");
  fs::create_symlink(scratch, root / "escape");
  fs::create_symlink(scratch / "outside.mp4", root / "escape.mp4");
  fs::create_symlink(root / "Movies", root / "inside-link");
  fs::create_symlink(root / "missing.mp4", root / "dangling.mp4");
  Check(::mkfifo((root / "pipe.mp4").c_str(), 0644) == 0, "the FIFO can be made");
  WriteFile(root / "cached.mp4", "video bytes");
  fs::create_directories(thumbs);
  WriteFile(thumbs / CacheName(fs::canonical(root / "cached.mp4")), kStillBytes);
}

// Runs deferred work inline, as the HTTP layer runs it on its pools.
HttpResponse Run(app_api::HttpReply reply) {
  while (reply.blocking) {
    Check(reply.pool != app_api::WorkPool::kThumbnails, "no request hands work to ffmpeg's pool");
    auto work = std::move(reply.blocking);
    reply = work();
  }
  return std::move(reply.response);
}

std::string_view Header(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (app_core::equals_ignoring_ascii_case(key, name)) return value;
  }
  return {};
}

struct Fixture {
  Fixture()
      : scratch("api-requests"),
        root(scratch.path() / "shared"),
        thumbs(scratch.path() / "thumbs"),
        storage(Open(scratch.path() / "data")),
        engine(std::make_shared<app_link::MockBackend>(storage.get_settings())),
        logs(5000),
        policy(std::make_shared<const app_api::CrossSitePolicy>(app_api::CrossSiteSettings{
            {std::string(kAllowedOrigin)}, {"nas.example"}, "fuzzhost"})) {
    app_core::log::set_subscriber(std::make_shared<BufferSubscriber>(logs));
    MakeBrowseTree(scratch.path(), root, thumbs);
    handler = tamsel::build_router(app_api::ApiState{root, thumbs, storage, engine, logs}, policy);
  }

  static app_storage::AppStorage Open(const fs::path& data) {
    auto storage = app_storage::AppStorage::connect(data);
    Check(storage.ok(), "the store opens");
    return std::move(*storage);
  }

  HttpResponse Get(std::string target) {
    HttpRequest request{"GET", std::move(target), {{"Host", std::string(kHost)}}, {}};
    return Run(handler(request));
  }

  fuzz_server::ScratchFolder scratch;
  fs::path root;
  fs::path thumbs;
  app_storage::AppStorage storage;
  app_link::LinkEngine engine;
  app_api::RuntimeLogBuffer logs;
  std::shared_ptr<const app_api::CrossSitePolicy> policy;
  app_api::HttpHandler handler;
};

Fixture* g_fixture = nullptr;

struct Route {
  std::string_view method;
  std::string_view before;  // the path up to the parameter, or all of it
  std::string_view after;   // the path after the parameter; empty: no parameter
  bool parameter;
};

constexpr std::array<Route, 16> kRoutes{{
    {"GET", "/v1/health", "", false},
    {"GET", "/v1/devices", "", false},
    {"PUT", "/v1/devices/", "", true},
    {"GET", "/v1/resources", "", false},
    {"POST", "/v1/resources/file-folder", "", false},
    {"POST", "/v1/resources/url", "", false},
    {"DELETE", "/v1/resources/", "", true},
    {"POST", "/v1/resources/", "/refresh", true},
    {"GET", "/v1/fs/browse", "", false},
    {"GET", "/v1/logs", "", false},
    {"GET", "/v1/media/thumbnail", "", false},
    {"GET", "/v1/settings", "", false},
    {"PUT", "/v1/settings", "", false},
    {"GET", "/", "", false},
    {"GET", "/assets/images/", "", true},
    {"GET", "/help/", "", true},
}};
// Byte 0 past the table: part 0 is the whole path.
constexpr std::size_t kRawTarget = kRoutes.size();

// What the HTTP layer (Beast) lets through: no blanks or control bytes in
// the target, no control bytes but tab in a header value.
bool ValidTarget(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::vector<std::string_view> SplitParts(std::string_view rest) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto nul = rest.find('\0');
    parts.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  parts.resize(std::max<std::size_t>(parts.size(), 7));
  return parts;
}

std::optional<HttpRequest> BuildRequest(const uint8_t* data, size_t size) {
  if (size < 3) return std::nullopt;
  const auto parts = SplitParts(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3));
  const std::size_t route = data[0] % (kRoutes.size() + 1);
  const unsigned method_mode = data[1] & 7;
  const unsigned type_mode = (data[1] >> 3) & 3;
  const unsigned host_mode = data[2] & 3;
  const unsigned origin_mode = (data[2] >> 2) & 3;

  HttpRequest request;
  std::string_view method = "GET";
  if (route == kRawTarget) {
    request.target = std::string(parts[0]);
  } else {
    const Route& chosen = kRoutes[route];
    method = chosen.method;
    request.target = std::string(chosen.before);
    if (chosen.parameter) request.target.append(parts[0]).append(chosen.after);
  }
  if (!parts[1].empty()) request.target.append("?").append(parts[1]);
  if (!ValidTarget(request.target)) return std::nullopt;

  switch (method_mode) {
    case 4: method = "HEAD"; break;
    case 5:
      method = "OPTIONS";
      request.headers.emplace_back("Access-Control-Request-Method", parts[6].empty() ? "PUT" : std::string(parts[6]));
      break;
    case 6: method = "PATCH"; break;
    case 7:
      if (parts[6].empty()) return std::nullopt;
      method = parts[6];
      break;
  }
  request.method = std::string(method);

  std::string host;
  switch (host_mode) {
    case 1: host = kHost; break;
    case 2: host = parts[3]; break;
    case 3: host = "nas.local"; break;
  }
  if (!host.empty()) request.headers.emplace_back("Host", host);
  switch (origin_mode) {
    case 1: request.headers.emplace_back("Origin", "http://" + (host.empty() ? std::string(kHost) : host)); break;
    case 2: request.headers.emplace_back("Origin", std::string(parts[4])); break;
    case 3: request.headers.emplace_back("Origin", std::string(kAllowedOrigin)); break;
  }
  switch (type_mode) {
    case 0: request.headers.emplace_back("Content-Type", "application/json"); break;
    case 1: request.headers.emplace_back("Content-Type", std::string(parts[5])); break;
    case 3: request.headers.emplace_back("Content-Type", "application/vnd.morvane+json; charset=utf-8"); break;
  }
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderValue(value)) return std::nullopt;
  }
  request.body = std::string(parts[2]);
  return request;
}

// Health checks answer under any Host name.
bool IsHealthCheck(std::string_view target) {
  constexpr std::string_view kHealth = "/v1/health";
  return target.starts_with(kHealth) && (target.size() == kHealth.size() || target[kHealth.size()] == '?');
}

bool ChangesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

void CheckResponse(const HttpRequest& request, const HttpResponse& response) {
  const unsigned status = response.status;
  // The backend never fails, the store lives on tmpfs and the tree holds
  // nothing unreadable: anything else would be a fault of the server.
  Check(status == 200 || status == 400 || status == 403 || status == 404 || status == 405 || status == 415 ||
            status == 421 || status == 422,
        "every answer is a success, a refusal or a rejection (never 500 or 503)");
  const std::string_view body = response.body_view();
  Check(app_core::is_valid_utf8(body) || response.content_type == "image/jpeg" ||
            response.content_type == "image/png",
        "text answers are UTF-8");
  if (status == 405) Check(!Header(response, "Allow").empty(), "405 names the methods allowed");

  const std::string_view host = request.header("Host");
  const std::string_view origin = request.header("Origin");
  const bool host_served = host.empty() || g_fixture->policy->host_allowed(host);
  if (status == 421) Check(!host_served, "421 only for a Host not served");
  if (!host_served && !IsHealthCheck(request.target)) Check(status == 421, "a Host not served is refused");
  if (ChangesState(request.method) && status == 200 && !origin.empty()) {
    Check(app_api::CrossSitePolicy::same_origin(origin, host) || g_fixture->policy->origin_allowed(origin),
          "a change from another origin is refused");
  }

  if (response.content_type != "application/json") return;
  Json parsed;
  try {
    parsed = Json::parse(body);
  } catch (const Json::exception&) {
    Check(false, "JSON answers parse");
  }
  Check(parsed.is_object() && !parsed.empty() && parsed.begin().key() == "ok", "JSON answers start with ok");
  if (status == 200) {
    Check(parsed["ok"] == true, "a success says ok: true");
  } else {
    Check(parsed.size() == 2 && parsed["ok"] == false && parsed["message"].is_string(),
          "an error body is {ok: false, message}");
  }
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// After a change: the files hold what the store holds, and the cached list
// answer is the list.
void CheckState() {
  Fixture& f = *g_fixture;
  const auto resources = f.storage.list_resources();
  const fs::path data = f.storage.data_dir();
  if (fs::exists(data / "resources.json")) {
    auto stored = app_core::parse_resources(ReadWhole(data / "resources.json"));
    Check(stored.ok() && *stored == resources, "resources.json holds the store's list");
  }
  if (fs::exists(data / "settings.json")) {
    auto stored = app_core::parse_settings(ReadWhole(data / "settings.json"));
    Check(stored.ok() && *stored == f.storage.get_settings(), "settings.json holds the store's settings");
  }
  Json expected = Json::object();
  expected["ok"] = true;
  expected["resources"] = app_core::to_json(resources);
  Check(f.Get("/v1/resources").body_view() == expected.dump(), "GET /v1/resources answers the current list");
}

// Every input starts from the same state: default settings and two shared
// resources (ids 1 and 2, registered with the backend), so an input replays
// alone as it ran, and what one input adds is gone before the next (which
// also keeps libFuzzer's per-input leak check quiet for a target that
// keeps state).
bool IsBaseline(const std::vector<app_core::SharedResource>& resources) {
  return resources.size() == 2 && resources[0].id == 1 && resources[0].label == "Movies" &&
         resources[0].link_id && resources[1].id == 2 && resources[1].kind == app_core::ResourceKind::Url &&
         resources[1].link_id;
}

void ResetState() {
  Fixture& f = *g_fixture;
  if (f.storage.get_settings() != app_core::AppSettings{}) {
    Check(f.engine.apply_settings(app_core::AppSettings{}).ok(), "the backend takes the default settings");
    Check(f.storage.update_settings(app_core::AppSettings{}).ok(), "the store takes the default settings");
  }
  const auto resources = f.storage.list_resources();
  if (IsBaseline(resources)) return;
  for (const auto& resource : resources) {
    Check(f.storage.remove_resource(resource.id).ok(), "the store empties");
    if (resource.link_id) Check(f.engine.remove_resource(*resource.link_id).ok(), "the backend forgets");
  }
  const std::string movies = (f.root / "Movies").native();
  auto folder_link = f.engine.add_file_folder_resource(movies);
  auto url_link = f.engine.add_http_resource("https://example.com/video.mp4");
  Check(folder_link.ok() && url_link.ok(), "the backend registers the baseline");
  Check(f.storage.add_resource(app_core::ResourceKind::FileFolder, movies, "Movies", true, *folder_link).ok() &&
            f.storage.add_resource(app_core::ResourceKind::Url, "https://example.com/video.mp4", std::nullopt,
                                   std::nullopt, *url_link)
                .ok(),
        "the store holds the baseline");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Destroyed at exit, which removes the scratch folder.
  static Fixture fixture;
  g_fixture = &fixture;
  ResetState();
  // A full log buffer: from now on every line pushed drops the oldest, whose
  // texts are long enough to have been allocated like those of a real line.
  for (std::size_t i = 0; i < g_fixture->logs.capacity(); ++i) {
    g_fixture->logs.push("INFO", "fuzz::filler::target", "a line that fills the buffer");
  }
  // The cached still is served from the cache; a wrong cache name would
  // have sent the request towards ffmpeg instead.
  const HttpResponse still = g_fixture->Get("/v1/media/thumbnail?path=cached.mp4");
  Check(still.status == 200 && still.body == kStillBytes, "the cached still is served without ffmpeg");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = BuildRequest(data, size);
  if (!request) return 0;
  const HttpRequest sent = *request;  // handlers may consume the request
  const HttpResponse response = Run(g_fixture->handler(*request));
  CheckResponse(sent, response);
  if (ChangesState(sent.method) && response.status == 200) CheckState();
  ResetState();
  return 0;
}
