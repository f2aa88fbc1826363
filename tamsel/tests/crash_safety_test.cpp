// Crash safety end to end: tamsel with the real bridge and SDK, in the "nas"
// namespace of the NAT lab (nat_lab.h) with the relay simulator in "wan", is
// killed with SIGKILL at random moments a few hundred times over one data
// folder and one working directory kept across the runs. Meanwhile the test
// changes settings and resources through the API, the SDK rescans folders
// whose stamp changed between runs (and rewrites their listing caches), takes
// relay tables from the relay, and in some runs has its server ID rejected,
// so that it writes a new uuid.ipdata, drops svrid.ipdata and saves the next
// ID the relay assigns.
//
// Between runs the test also leaves a torn <file>.tmp beside a file now and
// then, as a kill in the middle of a write leaves it.
//
// After every kill each file the programs own must hold a whole content that
// the test can account for: settings.json and resources.json are the state
// of the last acknowledged request or of the one in flight (byte for byte in
// the stored pretty form), the identity files pass the SDK's own checks
// (svrid.ipdata bound to the UUID on disk, or still the old file when the
// kill fell inside the identity reset), relay tables and listing caches
// decode whole with the SDK's readers. The next start must then serve, with
// the settings and resources of those files.
//
// The run is random but replayable: the seed is printed at the start and
// MORVANE_CRASH_SEED sets it; MORVANE_CRASH_RUNS sets the number of kills.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app_core/model.h"
#include "headset_fixture.h"
#include "identity.h"
#include "listing_cache.h"
#include "listing_format.h"
#include "morvane_relay_sim/simulator.h"
#include "nat_lab.h"
#include "net/relay_lists.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
namespace rs = morvane_relay_sim;
using app_core::AppSettings;
using app_core::ResourceKind;
using app_core::SharedResource;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 300;
// Every this many runs the relay rejects the server ID before the kill.
constexpr int kIdentityRunEvery = 8;
// Kills in ordinary runs fall this long after the spawn at most: start-up
// (the restore writes resources.json) and then the API and the first scan.
constexpr auto kKillWindow = 900ms;
// After a rejection: the reset at once, the next registration within about
// a second, the assignment and its save right after.
constexpr auto kIdentityKillWindow = 2500ms;
// Registrations come every second once remote access is on; generous for a
// loaded machine.
constexpr auto kRegisterBound = 20s;
constexpr int kTopFolders = 6;
constexpr std::size_t kMaxResources = 8;

const char* const kNames[] = {"Attic NAS", "Cellar NAS", "Den Server", "Loft Box"};
const char* const kPasswords[] = {"Remote-Pass1", "Other-Pass22", "Third#Pass3"};

std::optional<std::string> read_optional(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  return read_file(path);
}

std::string pretty(const app_core::Json& value) {
  auto text = app_core::to_pretty_text(value);
  return text ? *text : std::string("<not serialisable>");
}

// The records as the test compares them: the link id is the SDK's for one
// run and rewritten at every start, so it is left out.
json without_link_ids(const std::vector<SharedResource>& list) {
  json out = json::array();
  for (SharedResource r : list) {
    r.link_id.reset();
    out.push_back(json::parse(app_core::to_json(r).dump()));
  }
  return out;
}

// A request whose answer has not come (yet): the file may hold its state.
struct InFlightResource {
  enum class Op { kAdd, kRemove } op = Op::kAdd;
  ResourceKind kind = ResourceKind::FileFolder;
  std::string target;
  std::string label;
  std::uint64_t id = 0;       // kRemove
  std::uint64_t sent_at = 0;  // unix seconds, for the new record's created_at
};

// What the files may hold: the state of the last acknowledged request, or
// that of the request in flight when the kill came.
struct Expected {
  std::optional<AppSettings> settings;  // absent: settings.json never written
  std::optional<AppSettings> settings_in_flight;
  std::vector<SharedResource> resources;
  std::optional<InFlightResource> resource_in_flight;
};

std::uint64_t next_id(const std::vector<SharedResource>& list) {
  std::uint64_t top = 0;
  for (const auto& r : list) top = std::max(top, r.id);
  return top + 1;
}

// Whether `file` is `acked` with the in-flight change applied.
bool in_flight_applied(const std::vector<SharedResource>& acked, const InFlightResource& change,
                       const std::vector<SharedResource>& file) {
  if (change.op == InFlightResource::Op::kRemove) {
    std::vector<SharedResource> rest;
    for (const auto& r : acked) {
      if (r.id != change.id) rest.push_back(r);
    }
    return without_link_ids(rest) == without_link_ids(file);
  }
  if (file.size() != acked.size() + 1) return false;
  const std::vector<SharedResource> head(file.begin(), file.end() - 1);
  const SharedResource& added = file.back();
  const std::optional<bool> directory =
      change.kind == ResourceKind::FileFolder ? std::optional<bool>(true) : std::nullopt;
  return without_link_ids(head) == without_link_ids(acked) && added.id == next_id(acked) && added.kind == change.kind &&
         added.target == change.target && added.label == change.label && added.is_directory == directory &&
         added.created_at + 1 >= change.sent_at &&
         added.created_at <= app_core::unix_seconds(std::chrono::system_clock::now()) + 1;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Sends SIGKILL to a process once `delay` has passed, from a thread of its
// own, so the kill can fall in the middle of a request.
class Killer {
 public:
  Killer(int pid, std::chrono::microseconds delay)
      : thread_([this, pid, delay] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, delay, [this] { return cancelled_; })) {
            ::kill(pid, SIGKILL);
            fired_ = true;
          }
        }) {}
  // Kills at once unless already done.
  ~Killer() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;  // guards cancelled_
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::atomic<bool> fired_{false};  // set by the thread, read by the test
  std::thread thread_;
};

class CrashSafety : public BridgeProcess {
 protected:
  Network network() const override { return Network::kLoopbackOnly; }

  void SetUp() override {
    BridgeProcess::SetUp();
    if (HasFatalFailure()) return;
    lab_ = std::make_unique<NatLab>();
    ASSERT_EQ(lab_->failure(), "");
    ASSERT_TRUE(lab_->nas.enter());
    rs::SimConfig config;
    config.addresses = {kLabRelayAddress, kLabSecondRelayAddress};
    config.assign_id = assigned_id_;
    auto started = lab_->wan.inside([&] {
      return std::optional<mh::Result<std::unique_ptr<rs::RelaySimulator>>>(rs::RelaySimulator::start(config));
    });
    ASSERT_TRUE(started.has_value() && started->ok()) << (started ? started->error() : "cannot enter wan");
    relay_ = std::move(*started).value();

    const char* seed = std::getenv("MORVANE_CRASH_SEED");
    seed_ = seed != nullptr ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
    const char* runs = std::getenv("MORVANE_CRASH_RUNS");
    runs_ = runs != nullptr ? std::atoi(runs) : kDefaultRuns;
    std::printf("crash safety: seed %llu, %d runs (replay with MORVANE_CRASH_SEED=%llu)\n",
                static_cast<unsigned long long>(seed_), runs_, static_cast<unsigned long long>(seed_));
    std::fflush(stdout);
    random_.seed(seed_);
    make_tree();
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path shared() const { return dir_.path() / "shared"; }
  fs::path folder(int n) const { return shared() / ("f" + std::to_string(n)); }

  // Folders with subfolders and video files; the files are empty, only the
  // listings matter here.
  void make_tree() {
    for (int f = 0; f < kTopFolders; ++f) {
      for (int s = 0; s < 3; ++s) {
        for (int v = 0; v < 4; ++v) {
          write_file(folder(f) / ("sub" + std::to_string(s)) / ("clip" + std::to_string(v) + ".mp4"), "");
        }
      }
      write_file(folder(f) / "top.mkv", "");
    }
  }

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  std::chrono::microseconds random_delay(std::chrono::microseconds window) {
    return std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, window.count())(random_));
  }

  // Between runs: a file appears in or leaves a shared folder, so its stamp
  // no longer matches its listing cache and the next start rescans it and
  // writes the cache again.
  void touch_tree() {
    const fs::path extra = folder(uniform(0, kTopFolders - 1)) / ("extra" + std::to_string(uniform(0, 2)) + ".mp4");
    std::error_code error;
    if (fs::exists(extra, error)) {
      fs::remove(extra, error);
    } else {
      write_file(extra, "");
    }
  }

  // Between runs: the first half of a file's content left as its .tmp, as a
  // kill in the middle of a write leaves it. The next start must not take it
  // for the file, and the next write must replace it.
  void plant_torn_temporary() {
    const fs::path candidates[] = {data() / "settings.json", data() / "resources.json", dir_.path() / "uuid.ipdata",
                                   dir_.path() / "svrid.ipdata"};
    const fs::path& file = candidates[uniform(0, static_cast<int>(std::size(candidates)) - 1)];
    const auto content = read_optional(file);
    if (!content) return;
    fs::path temporary = file;
    temporary += ".tmp";
    write_file(temporary, content->substr(0, content->size() / 2));
  }

  // ---- The files after a kill ----------------------------------------------------------

  // Every file in the working directory and the data folder, by name, with
  // its content: what a run changed, for the closing figures.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const fs::path& folder : {dir_.path(), data()}) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
      }
    }
    return files;
  }

  static std::string kind_of(const std::string& name) {
    if (name.ends_with(".tmp")) return "stray .tmp";
    if (name.starts_with("filefolder_")) return "listing cache";
    if (name.starts_with("netiptable") || name.starts_with("domain")) return "relay table";
    return name;
  }

  void count_changes(const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& after) {
    std::set<std::string> kinds;
    for (const auto& [name, content] : after) {
      const auto old = before.find(name);
      if (old == before.end() || old->second != content) kinds.insert(kind_of(name));
    }
    for (const auto& [name, content] : before) {
      if (!after.count(name)) kinds.insert(kind_of(name));
    }
    for (const std::string& kind : kinds) ++runs_changing_[kind];
  }

  void check_settings_file() {
    const auto text = read_optional(data() / "settings.json");
    if (!text) {
      EXPECT_FALSE(expected_.settings.has_value()) << "settings.json is gone after it was written";
      return;
    }
    std::vector<std::string> allowed;
    if (expected_.settings) allowed.push_back(pretty(app_core::to_json(*expected_.settings)));
    if (expected_.settings_in_flight) allowed.push_back(pretty(app_core::to_json(*expected_.settings_in_flight)));
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), *text), allowed.end())
        << "settings.json holds a state the API never acknowledged nor had in flight:\n"
        << *text << "\nacknowledged: " << (allowed.empty() ? "(none)" : allowed.front());
  }

  void check_resources_file() {
    const auto text = read_optional(data() / "resources.json");
    if (!text) {
      EXPECT_TRUE(expected_.resources.empty()) << "resources.json is gone after it held resources";
      return;
    }
    auto parsed = app_core::parse_resources(*text);
    ASSERT_TRUE(parsed) << "resources.json does not parse: " << parsed.error().message() << "\n" << *text;
    EXPECT_EQ(*text, pretty(app_core::to_json(*parsed))) << "resources.json is not in the stored form";
    const bool acked = without_link_ids(*parsed) == without_link_ids(expected_.resources);
    const bool in_flight =
        expected_.resource_in_flight && in_flight_applied(expected_.resources, *expected_.resource_in_flight, *parsed);
    EXPECT_TRUE(acked || in_flight) << "resources.json holds a list the API never acknowledged nor had in flight:\n"
                                    << *text << "\nacknowledged: " << without_link_ids(expected_.resources).dump();
  }

  // uuid.ipdata: 16 bytes, and another UUID only after a rejection (or on the
  // very first start). svrid.ipdata: absent, the file from before, or a
  // valid ID bound to the UUID on disk.
  void check_identity_files(const std::optional<std::string>& uuid_before,
                            const std::optional<std::string>& svrid_before, bool rejected) {
    const auto uuid = read_optional(dir_.path() / "uuid.ipdata");
    const auto svrid = read_optional(dir_.path() / "svrid.ipdata");
    if (uuid) {
      ASSERT_EQ(uuid->size(), static_cast<std::size_t>(morvane::kUuidFileBytes)) << "uuid.ipdata " << hex(*uuid);
      EXPECT_NE(*uuid, std::string(morvane::kUuidFileBytes, '\0'));
      if (uuid_before && uuid_before->size() == 16u && !rejected) {
        EXPECT_EQ(*uuid, *uuid_before) << "a new UUID without a rejected ID";
      }
    } else {
      EXPECT_FALSE(uuid_before.has_value()) << "uuid.ipdata is gone";
    }
    if (!svrid) return;
    if (svrid_before && *svrid == *svrid_before) return;  // untouched (also inside a reset, before its delete)
    ASSERT_EQ(svrid->size(), static_cast<std::size_t>(morvane::kServerIdFileBytes)) << "svrid.ipdata " << hex(*svrid);
    ASSERT_TRUE(uuid.has_value()) << "a new svrid.ipdata without uuid.ipdata";
    morvane::Md5Digest check{};
    const int length = morvane::CheckServerId(svrid->data(), reinterpret_cast<const uint8_t*>(uuid->data()), &check);
    ASSERT_GE(length, morvane::kServerIdMinLength) << "svrid.ipdata holds no valid ID: " << hex(*svrid);
    EXPECT_EQ(svrid->substr(16), std::string(reinterpret_cast<const char*>(check.data()), check.size()))
        << "the new svrid.ipdata is not bound to the UUID on disk";
    EXPECT_TRUE(issued_ids_.count(svrid->substr(0, static_cast<std::size_t>(length))))
        << "svrid.ipdata holds an ID the relay never assigned: " << svrid->substr(0, static_cast<std::size_t>(length));
  }

  // Relay tables: whole 128-byte entries, each an address the relay sent.
  void check_relay_tables() {
    for (const char* name : {"netiptable4.ipdata", "netiptable6.ipdata", "domain4.ipdata", "domain6.ipdata"}) {
      const auto text = read_optional(dir_.path() / name);
      if (!text) continue;
      // Empty: a table without entries of that family.
      ASSERT_EQ(text->size() % morvane::kRelayTextBytes, 0u) << name << " is " << text->size() << " bytes";
      for (std::size_t at = 0; at < text->size(); at += morvane::kRelayTextBytes) {
        const std::string entry = text->substr(at, morvane::kRelayTextBytes);
        const std::string address = entry.substr(0, entry.find('\0'));
        EXPECT_TRUE(address == kLabRelayAddress || address == kLabSecondRelayAddress)
            << name << " entry " << at / morvane::kRelayTextBytes << ": '" << address << "'";
        EXPECT_EQ(entry.find_first_not_of('\0', address.size()), std::string::npos) << name;
      }
    }
  }

  // Listing caches: each decodes whole with the SDK's readers, is named after
  // the folder it describes, and lists that folder's tree.
  void check_listing_caches() {
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("filefolder_") || !name.ends_with(morvane::kListingCacheSuffix)) continue;
      SCOPED_TRACE(name);
      const std::string bytes = read_file(entry.path());
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      morvane::ListingCacheHeader header;
      std::size_t offset = 0;
      ASSERT_TRUE(morvane::DecodeListingCacheHeader(data, bytes.size(), header, &offset)) << "torn header";
      EXPECT_EQ(header.magic, morvane::kListingCacheMagic);
      EXPECT_EQ(header.version, morvane::kListingCacheVersion);
      EXPECT_EQ(header.format, morvane::kResourceDataVersion);
      ASSERT_EQ(offset + static_cast<std::size_t>(header.listingLength), bytes.size())
          << "the listing is not the rest of the file";
      std::string expected_path;
      ASSERT_TRUE(morvane::ListingCachePath((dir_.path() / "filefolder_").string(), header.path, header.signature,
                                            expected_path));
      EXPECT_EQ(fs::path(expected_path).filename(), entry.path().filename()) << header.path;
      std::vector<morvane::ListingRecord> records;
      ASSERT_TRUE(morvane::DecodeListing(data + offset, static_cast<std::size_t>(header.listingLength), records));
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.front().path, header.path);
      for (const auto& record : records) {
        EXPECT_GE(record.id, 1);
        EXPECT_TRUE(record.path.starts_with(header.path)) << record.path;
      }
    }
  }

  void check_files_after_kill(const std::optional<std::string>& uuid_before,
                              const std::optional<std::string>& svrid_before, bool rejected) {
    check_settings_file();
    check_resources_file();
    check_identity_files(uuid_before, svrid_before, rejected);
    check_relay_tables();
    check_listing_caches();
  }

  // ---- After a start -------------------------------------------------------------------

  // The expectation becomes what the files hold: the next start must restore
  // exactly that.
  void adopt_files() {
    expected_.settings_in_flight.reset();
    expected_.resource_in_flight.reset();
    if (const auto text = read_optional(data() / "settings.json")) {
      auto parsed = app_core::parse_settings(*text);
      ASSERT_TRUE(parsed) << parsed.error().message();
      expected_.settings = *parsed;
    }
    expected_.resources.clear();
    if (const auto text = read_optional(data() / "resources.json")) {
      auto parsed = app_core::parse_resources(*text);
      ASSERT_TRUE(parsed) << parsed.error().message();
      expected_.resources = *parsed;
    }
  }

  // The served settings and resources are the ones on disk. Returns false
  // when the kill came first (nothing to compare).
  bool check_restored(unsigned port) {
    const HttpAnswer settings = http(port, "GET", "/v1/settings");
    const HttpAnswer resources = http(port, "GET", "/v1/resources");
    const HttpAnswer health = http(port, "GET", "/v1/health");
    if (settings.status == 0 || resources.status == 0 || health.status == 0) return false;
    EXPECT_EQ(health.status, 200) << health.raw;
    const AppSettings stored = expected_.settings.value_or(AppSettings{});
    EXPECT_EQ(settings.status, 200) << settings.raw;
    if (settings.status == 200 && settings.body.is_object()) {
      EXPECT_EQ(settings.body.value("self_name", ""), stored.self_name);
      EXPECT_EQ(settings.body.value("password", ""), stored.password);
      EXPECT_EQ(settings.body.value("remote_enabled", !stored.remote_enabled), stored.remote_enabled);
      EXPECT_EQ(settings.body.value("deletable", !stored.deletable), stored.deletable);
      EXPECT_EQ(settings.body["link"].value("backend", ""), "morvane-linux") << "the bridge did not load";
    }
    EXPECT_EQ(resources.status, 200) << resources.raw;
    if (resources.status == 200 && resources.body.is_object()) {
      auto served = app_core::parse_resources(resources.body["resources"].dump());
      EXPECT_TRUE(served) << resources.raw;
      if (served) {
        EXPECT_EQ(without_link_ids(*served), without_link_ids(expected_.resources)) << "restored another list";
        for (const auto& r : *served) EXPECT_TRUE(r.link_id.has_value()) << "resource " << r.id << " not restored";
      }
    }
    return true;
  }

  // ---- Driving the API ------------------------------------------------------------------

  AppSettings random_settings(bool remote) {
    AppSettings s;
    s.self_name = kNames[uniform(0, static_cast<int>(std::size(kNames)) - 1)];
    s.password = kPasswords[uniform(0, static_cast<int>(std::size(kPasswords)) - 1)];
    s.remote_enabled = remote;
    s.deletable = chance(0.5);
    return s;
  }

  // One request; false once the server is gone. `keep_remote` keeps remote
  // access on (runs that wait for the relay).
  bool drive_once(unsigned port, bool keep_remote) {
    const int pick = uniform(0, 99);
    if (pick < 30) {
      const AppSettings s = random_settings(keep_remote || chance(0.5));
      expected_.settings_in_flight = s;
      const HttpAnswer answer = http(port, "PUT", "/v1/settings", pretty(app_core::to_json(s)));
      if (answer.status == 0) return false;
      EXPECT_EQ(answer.status, 200) << answer.raw;
      if (answer.status == 200) {
        expected_.settings = s;
        expected_.settings_in_flight.reset();
      }
      return true;
    }
    const auto& list = expected_.resources;
    if (pick < 60 && list.size() < kMaxResources) {
      InFlightResource change;
      change.op = InFlightResource::Op::kAdd;
      change.sent_at = app_core::unix_seconds(std::chrono::system_clock::now());
      change.label = "Share " + std::to_string(uniform(0, 999));
      std::string path;
      if (chance(0.85)) {
        change.kind = ResourceKind::FileFolder;
        change.target = folder(uniform(0, kTopFolders - 1)).string();
        if (std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.target == change.target; })) {
          return true;  // shared already
        }
        path = "/v1/resources/file-folder";
      } else {
        change.kind = ResourceKind::Url;
        change.target = "http://media.invalid/v/" + std::to_string(uniform(0, 999));
        path = "/v1/resources/url";
      }
      const json body = change.kind == ResourceKind::Url ? json{{"url", change.target}, {"label", change.label}}
                                                         : json{{"path", change.target}, {"label", change.label}};
      expected_.resource_in_flight = change;
      const HttpAnswer answer = http(port, "POST", path, body.dump());
      if (answer.status == 0) return false;
      EXPECT_EQ(answer.status, 200) << answer.raw;
      if (answer.status == 200 && answer.body.is_object()) {
        auto record = app_core::parse_resources(json::array({answer.body["resource"]}).dump());
        EXPECT_TRUE(record) << answer.raw;
        if (record) {
          expected_.resources.push_back(record->front());
          expected_.resource_in_flight.reset();
        }
      }
      return true;
    }
    if (list.empty()) return true;
    const std::uint64_t id = list[static_cast<std::size_t>(uniform(0, static_cast<int>(list.size()) - 1))].id;
    if (pick < 80) {
      InFlightResource change;
      change.op = InFlightResource::Op::kRemove;
      change.id = id;
      expected_.resource_in_flight = change;
      const HttpAnswer answer = http(port, "DELETE", "/v1/resources/" + std::to_string(id));
      if (answer.status == 0) return false;
      EXPECT_EQ(answer.status, 200) << answer.raw;
      if (answer.status == 200 && answer.body.is_object()) {
        std::erase_if(expected_.resources, [id](const auto& r) { return r.id == id; });
        expected_.resource_in_flight.reset();
      }
      return true;
    }
    // A refresh writes no file of the server's; the SDK rescans the folder
    // and rewrites its listing cache.
    const HttpAnswer answer = http(port, "POST", "/v1/resources/" + std::to_string(id) + "/refresh");
    if (answer.status == 0) return false;
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return true;
  }

  // Reads what the server printed (waiting 50 ms at most when it printed
  // nothing), so its output pipe never fills.
  static void drain(ServerProcess& server) {
    server.wait_for_stdout([](const std::string&) { return false; }, 0ms);
  }

  // Registrations of this start (from index `from` on) that carry a valid ID.
  std::optional<rs::Register> registered_with_id(std::size_t from) const {
    const auto records = relay_->datagrams();
    std::optional<rs::Register> last;
    for (std::size_t i = from; i < records.size(); ++i) {
      if (records[i].kind != rs::UdpKind::kRegister) continue;
      const auto& message = std::get<rs::Register>(*records[i].message);
      if (rs::valid_server_id(rs::id_text(message.server_id))) last = message;
    }
    return last;
  }

  // Sends the newest open relay link a table of the lab's relays in a random
  // order and number, which the SDK stores in netiptable4.ipdata.
  void send_relay_table() {
    int link = 0;
    for (const rs::LinkRecord& record : relay_->links()) {
      if (record.open) link = record.id;
    }
    if (link == 0) return;
    std::vector<std::string> table{kLabRelayAddress, kLabSecondRelayAddress};
    std::shuffle(table.begin(), table.end(), random_);
    table.resize(static_cast<std::size_t>(uniform(1, 2)));
    relay_->send_tcp(link, rs::relay_table(table, {}));
  }

  // One run: start, check the restore, drive, kill at a random moment, check
  // the files.
  void run_once(int run) {
    SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(seed_));
    const bool identity_run = run % kIdentityRunEvery == kIdentityRunEvery - 1;
    const auto uuid_before = read_optional(dir_.path() / "uuid.ipdata");
    const auto svrid_before = read_optional(dir_.path() / "svrid.ipdata");
    const std::size_t datagrams_before = relay_->datagrams().size();
    const auto files_before = snapshot();
    bool rejected = false;

    auto server = start({{"MORVANE_RELAY_ADDRS", kLabRelayAddress}, {"MORVANE_RELAY_HOSTS", ""}});
    const auto delay = random_delay(kKillWindow);
    std::optional<Killer> killer;
    if (!identity_run) killer.emplace(server->pid(), delay);

    const unsigned port = serving(*server);
    if (port == 0) {
      EXPECT_TRUE(killer && killer->fired()) << "start-up failed:\n" << server->out() << server->err();
    } else {
      ++served_;
      if (check_restored(port)) ++verified_;
      if (identity_run) {
        ASSERT_NO_FATAL_FAILURE(reject_identity(*server, port, uuid_before, datagrams_before, rejected));
        killer.emplace(server->pid(), random_delay(kIdentityKillWindow));
      }
      if (chance(0.3)) send_relay_table();
      for (int op = 1; !killer->fired() && drive_once(port, identity_run); ++op) {
        if (op % 8 == 0) drain(*server);
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 20)));
      }
    }
    if (!killer) killer.emplace(server->pid(), 0us);
    killer.reset();  // kills now if it has not yet
    EXPECT_FALSE(server->wait_exit(10s).has_value()) << "tamsel exited by itself:\n" << server->err();
    server.reset();
    if (HasFatalFailure()) return;
    check_files_after_kill(uuid_before, svrid_before, rejected);
    count_changes(files_before, snapshot());
  }

  // Remote access on, a registration of this start with its ID, then the
  // relay rejects that ID and will assign the next one.
  void reject_identity(ServerProcess& server, unsigned port, const std::optional<std::string>& uuid_before,
                       std::size_t datagrams_before, bool& rejected) {
    if (!expected_.settings || !expected_.settings->remote_enabled) {
      const AppSettings s = random_settings(true);
      expected_.settings_in_flight = s;
      const HttpAnswer answer = http(port, "PUT", "/v1/settings", pretty(app_core::to_json(s)));
      ASSERT_EQ(answer.status, 200) << answer.raw;
      expected_.settings = s;
      expected_.settings_in_flight.reset();
    }
    std::optional<rs::Register> current;
    const auto deadline = Clock::now() + kRegisterBound;
    while (!(current = registered_with_id(datagrams_before)) && Clock::now() < deadline) {
      server.wait_for_stdout([](const std::string&) { return false; }, 50ms);
    }
    ASSERT_TRUE(current.has_value()) << "no registration with an ID\n" << server.out();
    const std::string id = rs::id_text(current->server_id);
    if (uuid_before && uuid_before->size() == 16u) {
      EXPECT_EQ(std::string(current->uuid.begin(), current->uuid.end()), *uuid_before)
          << "the server registers with another UUID than the one on disk";
    }
    assigned_id_ = "CRASH" + std::to_string(next_assigned_++);
    issued_ids_.insert(assigned_id_);
    relay_->set_assign_id(assigned_id_);
    ASSERT_TRUE(relay_->send_to_server(id, rs::id_rejected(current->uuid, current->server_id)));
    rejected = true;
  }

  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<rs::RelaySimulator> relay_;
  std::uint64_t seed_ = 0;
  int runs_ = kDefaultRuns;
  std::mt19937_64 random_;
  Expected expected_;
  std::string assigned_id_ = "CRASH1000";
  int next_assigned_ = 1001;
  std::set<std::string> issued_ids_{"CRASH1000"};
  std::map<std::string, int> runs_changing_;  // file kind -> runs in which such a file changed
  int served_ = 0;                            // starts that reached the listener before the kill
  int verified_ = 0;                          // of those, starts whose restored state was compared
};

TEST_F(CrashSafety, EveryKillLeavesWholeFilesAndTheNextStartServesThem) {
  for (int run = 0; run < runs_ && !HasFailure(); ++run) {
    ASSERT_NO_FATAL_FAILURE(adopt_files());
    run_once(run);
    if (chance(0.5)) touch_tree();
    if (chance(0.2)) plant_torn_temporary();
  }
  ASSERT_FALSE(HasFailure());
  // A last start, not killed: it serves what the files hold and stops in order.
  ASSERT_NO_FATAL_FAILURE(adopt_files());
  auto server = start({{"MORVANE_RELAY_ADDRS", kLabRelayAddress}, {"MORVANE_RELAY_HOSTS", ""}});
  const unsigned port = serving(*server);
  ASSERT_NE(port, 0u) << server->out() << server->err();
  EXPECT_TRUE(check_restored(port));
  stop(*server);
  std::printf("crash safety: %d runs, %d starts served before the kill, %d restored states compared\n", runs_, served_,
              verified_);
  for (const auto& [kind, runs] : runs_changing_) std::printf("  %-15s changed in %d runs\n", kind.c_str(), runs);
  // A long run must have had every writer at work, or it proved little:
  // most kills after the start, and each kind of file rewritten.
  if (runs_ >= 100) {
    EXPECT_GT(served_, runs_ / 2);
    for (const char* kind :
         {"settings.json", "resources.json", "uuid.ipdata", "svrid.ipdata", "listing cache", "relay table"}) {
      EXPECT_GT(runs_changing_[kind], 0) << "no run changed any " << kind;
    }
  }
}

}  // namespace
}  // namespace tamsel_test
