// Headset sessions against the real tamsel: the fixture starts tamsel with
// the real bridge and SDK in a private network namespace (bridge_fixture.h),
// shares folders over HTTP, and drives headsets with the reference client
// library (morvane_headset). Helpers that check a stream return an
// AssertionResult so a failure names what arrived instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "morvane_headset/client.h"
#include "morvane_headset/player.h"
#include "morvane_headset/resource_list.h"

namespace tamsel_test {

namespace mh = morvane_headset;
using namespace std::chrono_literals;

// The SDK listens on the namespace's LAN addresses, not on loopback.
inline constexpr const char* kHeadsetServer = "10.77.0.1";
inline constexpr std::uint16_t kHeadsetPort = 20330;
inline constexpr std::int64_t kMiB = 1048576;

// Bound for what waits on the scan thread: it looks for changes every 400 ms
// but makes at most one pass every 4 s, and a pass under the sanitizers is slow.
inline constexpr std::chrono::milliseconds kScanBound = 40s;
// Bound for one answer the server gives at once (a chunk, a notice, a close).
inline constexpr std::chrono::milliseconds kAnswerBound = 15s;

// A sent request, or what kept it from being sent.
inline ::testing::AssertionResult ok(const mh::Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.message();
}

// `size` bytes from a generator seeded by `seed`: no stretch of the file
// repeats another, so a chunk delivered at a wrong offset cannot match.
std::string distinct_bytes(std::size_t size, std::uint64_t seed);

// A TCP socket connected to the SDK's listener from `source` (any local
// address when null); -1 when it fails.
int connect_raw(const char* source = nullptr);

// A headset connected (from `source`, when given) that has sent its hello
// (legacy without a tag). A failure is reported and leaves it unconnected.
mh::Client connect_headset(const std::string& guid, std::optional<mh::SessionTag> tag, const char* source = nullptr,
                           const std::string& name = "Quest 3");

// Reads events until a resource list satisfying `accept` arrives (stored in
// `out`); chunks and earlier lists are skipped. Fails on anything that ends
// the session and when `bound` passes.
::testing::AssertionResult await_list(mh::Client& client, const std::function<bool(const mh::ResourceList&)>& accept,
                                      mh::ResourceList* out = nullptr, std::chrono::milliseconds bound = kScanBound);

// Reads events until the client's session ends; fails when a resource list,
// a chunk or a notice arrives first, or when `bound` passes.
::testing::AssertionResult await_close(mh::Client& client, std::chrono::milliseconds bound = kAnswerBound);

// Reads events until `handle`'s open failure arrives (lists skipped); fails
// on a chunk of that handle, the end of the session or the bound.
::testing::AssertionResult await_open_failure(mh::Client& client, std::int64_t handle,
                                              std::chrono::milliseconds bound = kAnswerBound);

// Plays on from the player's position until `until` (or the end of the
// file), checking every chunk of the current stream against `content`;
// chunks still in flight from before a seek are checked too and skipped.
::testing::AssertionResult play_until(mh::Player& player, const std::string& content, std::int64_t until,
                                      std::chrono::milliseconds bound = kAnswerBound);

// What a session received within a fixed time, by kind.
struct Received {
  int lists = 0;
  int chunks = 0;
  int open_failures = 0;
  int banned = 0;
  bool closed = false;
  std::string log;  // one line per event, for failure messages
};
// Collects events for `period`, stopping early when the session ends. Only
// for checking that something does NOT arrive.
Received collect_for(mh::Client& client, std::chrono::milliseconds period);

// The node of `list` at `path`, or null.
const mh::Node* node_at(const mh::ResourceList& list, const std::filesystem::path& path);
// The id of the node at `path`; 0 (never a valid id) when it is missing.
std::int32_t id_of(const mh::ResourceList& list, const std::filesystem::path& path);
// The block of the share rooted at `path`, or null.
const mh::Folder* folder_at(const mh::ResourceList& list, const std::filesystem::path& path);

// Resident memory of process `pid` in KiB (VmRSS), and its open descriptors.
std::int64_t resident_kib(int pid);
std::size_t open_descriptors(int pid);

class HeadsetProcess : public BridgeProcess {
 protected:
  // Starts tamsel and waits until it serves HTTP (port_).
  void launch(std::map<std::string, std::string> extra = {});
  // Stops it in order (SIGTERM, exit 0).
  void shut_down();
  // POST /v1/resources/file-folder; tamsel's resource id (0 on failure).
  std::uint64_t share(const std::filesystem::path& folder);
  // PUT /v1/settings with every field given.
  HttpAnswer put_settings(bool deletable);
  bool healthy();

  // Connects a probe headset and waits for a list in which every share of
  // `roots` is scanned (its block has nodes), in that order and nothing else.
  ::testing::AssertionResult await_shares(const std::vector<std::filesystem::path>& roots, mh::ResourceList& out);

  std::filesystem::path shared() const { return dir_.path() / "shared"; }

  std::unique_ptr<ServerProcess> server_;
  unsigned port_ = 0;
};

// Little-endian bytes for hand-made (and malformed) messages; the codes are
// taken from the client's own encoders so that only the malformation is the
// test's.
struct Wire {
  mh::Bytes bytes;
  Wire& u32(std::uint32_t v) { return put(v, 4); }
  Wire& i32(std::int32_t v) { return put(static_cast<std::uint32_t>(v), 4); }
  Wire& u64(std::uint64_t v) { return put(v, 8); }
  Wire& i64(std::int64_t v) { return put(static_cast<std::uint64_t>(v), 8); }
  Wire& raw(mh::ByteView more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  Wire& text(std::string_view more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }

 private:
  Wire& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// The little-endian 32-bit value at `at` (a message's code, usually).
inline std::uint32_t leading_u32(const mh::Bytes& bytes, std::size_t at = 0) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace tamsel_test
