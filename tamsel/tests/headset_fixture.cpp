/*
 * Helpers for end-to-end headset tests: they connect headsets through the client library or a raw
 * socket bound to a chosen source address, wait on a session's event stream, check streamed bytes
 * against the file's content, and read a process's memory and descriptors from /proc. Each waiting
 * helper fixes one deadline up front and gives every next_event call only the time left, so a run
 * of skipped events cannot stretch the wait past its bound. The HeadsetProcess methods talk HTTP
 * to the port that launch stores, so launch must come first, and shut_down clears it again.
 */
#include "headset_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <variant>

namespace tamsel_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Clamps to zero once the deadline has passed, so callers hand next_event 0 ms instead of a
// negative duration; a deadline 30 ms ago gives 0 ms.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The figure after `field` in /proc/<pid>/status, or -1.
std::int64_t status_field(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test; stoll skips the blanks after the field and stops at
    // the unit, so "VmRSS:   12345 kB" gives 12345. A missing or unreadable file yields -1.
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

std::string distinct_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed;
  // Each round turns one 64-bit output into 8 bytes, lowest first, and the last round is cut
  // short: for size 13 the rounds start at 0 and 8, and the second writes 5 bytes. The same seed
  // and size always give the same bytes.
  for (std::size_t at = 0; at < size; at += 8) {
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (std::size_t i = 0; i < 8 && at + i < size; ++i) bytes[at + i] = static_cast<char>(z >> (8 * i));
  }
  return bytes;
}

int connect_raw(const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (source != nullptr) {
    // The same sockaddr serves twice: first as the local address with port 0, so the kernel picks
    // the port, then overwritten below with the server's address and port.
    inet_pton(AF_INET, source, &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
  }
  address.sin_port = htons(kHeadsetPort);
  inet_pton(AF_INET, kHeadsetServer, &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

mh::Client connect_headset(const std::string& guid, std::optional<mh::SessionTag> tag, const char* source,
                           const std::string& name) {
  mh::Client client;
  if (source == nullptr) {
    // Without a source the library makes the connection itself; with one, the raw socket is handed
    // over through adopt. Both paths use a 5 s bound.
    if (mh::Status connected = client.connect(kHeadsetServer, kHeadsetPort, 5s); !connected) {
      ADD_FAILURE() << guid << ": " << connected.message();
      // The returned client is unconnected, so a caller's next wait fails as well instead of
      // blocking.
      return client;
    }
  } else {
    const int fd = connect_raw(source);
    if (fd < 0) {
      ADD_FAILURE() << guid << ": cannot connect from " << source;
      return client;
    }
    client = mh::Client::adopt(fd, 5s);
  }
  // The hello goes out on either path, and a failed hello closes the client.
  if (mh::Status sent = client.hello(guid, name, tag); !sent) {
    ADD_FAILURE() << guid << ": hello: " << sent.message();
    client.close();
  }
  return client;
}

::testing::AssertionResult await_list(mh::Client& client, const std::function<bool(const mh::ResourceList&)>& accept,
                                      mh::ResourceList* out, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  int lists = 0;
  while (true) {
    mh::Event event = client.next_event(left_until(deadline));
    // Only lists count toward the message. Chunks and open failures are skipped silently, and
    // anything else ends the wait with a failure that describes it, including whatever next_event
    // returns once no time is left.
    if (auto* list = std::get_if<mh::ResourceList>(&event)) {
      ++lists;
      if (accept(*list)) {
        if (out != nullptr) *out = std::move(*list);
        return ::testing::AssertionSuccess();
      }
      continue;
    }
    if (std::holds_alternative<mh::VideoChunk>(event) || std::holds_alternative<mh::OpenFailed>(event)) continue;
    return ::testing::AssertionFailure() << "no acceptable resource list (" << lists
                                         << " others came) before: " << mh::describe(event);
  }
}

::testing::AssertionResult await_close(mh::Client& client, std::chrono::milliseconds bound) {
  // A single read: any other event that is already queued, a list for example, fails the check.
  mh::Event event = client.next_event(bound);
  if (std::holds_alternative<mh::Closed>(event)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected the server to close the session, got: " << mh::describe(event);
}

::testing::AssertionResult await_open_failure(mh::Client& client, std::int64_t handle,
                                              std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (true) {
    mh::Event event = client.next_event(left_until(deadline));
    // The matching open failure is tested first, so the open-failure skip two lines down only
    // covers other handles. A chunk of this very handle falls through to the failure.
    if (const auto* failed = std::get_if<mh::OpenFailed>(&event); failed && failed->handle == handle) {
      return ::testing::AssertionSuccess();
    }
    if (const auto* chunk = std::get_if<mh::VideoChunk>(&event); chunk && chunk->handle != handle) continue;
    if (std::holds_alternative<mh::ResourceList>(event) || std::holds_alternative<mh::OpenFailed>(event)) continue;
    return ::testing::AssertionFailure() << "expected the open failure of handle " << handle
                                         << ", got: " << mh::describe(event);
  }
}

::testing::AssertionResult play_until(mh::Player& player, const std::string& content, std::int64_t until,
                                      std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  // Capping at file_size lets an `until` past the end stop at the end; a position already at or
  // past the cap returns success at once.
  const std::int64_t end = std::min<std::int64_t>(until, player.file_size());
  while (player.position() < end) {
    mh::PlayStep step = player.next(left_until(deadline));
    if (const auto* failure = std::get_if<mh::PlayFailure>(&step)) {
      return ::testing::AssertionFailure()
             << "handle " << player.handle() << " at " << player.position() << ": " << failure->message;
    }
    const auto& data = std::get<mh::PlayData>(step);
    // The range test runs before equal, so content.begin() + offset never goes past the end. Stale
    // chunks are compared too, and bytes are matched as unsigned values.
    if (data.offset < 0 || static_cast<std::size_t>(data.offset) + data.data.size() > content.size() ||
        !std::equal(data.data.begin(), data.data.end(), content.begin() + data.offset,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
      return ::testing::AssertionFailure()
             << "handle " << player.handle() << ": the " << data.data.size() << " bytes at offset " << data.offset
             << " differ from the file" << (data.stale ? " (stale chunk)" : "");
    }
  }
  return ::testing::AssertionSuccess();
}

Received collect_for(mh::Client& client, std::chrono::milliseconds period) {
  Received received;
  const auto deadline = Clock::now() + period;
  // The loop ends at the deadline, at the timeout event, or at a close or protocol error. Only
  // those last two set `closed`; event kinds with no counter are only logged.
  while (Clock::now() < deadline) {
    mh::Event event = client.next_event(left_until(deadline));
    if (std::holds_alternative<mh::Timeout>(event)) break;
    received.log += mh::describe(event) + "\n";
    if (std::holds_alternative<mh::ResourceList>(event)) ++received.lists;
    if (std::holds_alternative<mh::VideoChunk>(event)) ++received.chunks;
    if (std::holds_alternative<mh::OpenFailed>(event)) ++received.open_failures;
    if (std::holds_alternative<mh::Banned>(event)) ++received.banned;
    if (std::holds_alternative<mh::Closed>(event) || std::holds_alternative<mh::ProtocolError>(event)) {
      received.closed = true;
      break;
    }
  }
  return received;
}

const mh::Node* node_at(const mh::ResourceList& list, const fs::path& path) {
  for (const mh::Folder& folder : list.folders) {
    for (const mh::Node& node : folder.nodes) {
      // The match is on the string form, so `path` must be spelled exactly as the list spells it.
      if (node.path == path.string()) return &node;
    }
  }
  return nullptr;
}

std::int32_t id_of(const mh::ResourceList& list, const fs::path& path) {
  const mh::Node* node = node_at(list, path);
  return node != nullptr ? node->id : 0;
}

const mh::Folder* folder_at(const mh::ResourceList& list, const fs::path& path) {
  for (const mh::Folder& folder : list.folders) {
    // A share's block is recognised by its first node being the root, so a block with no nodes
    // never matches.
    if (!folder.nodes.empty() && folder.nodes.front().path == path.string()) return &folder;
  }
  return nullptr;
}

std::int64_t resident_kib(int pid) { return status_field(pid, "VmRSS:"); }

std::size_t open_descriptors(int pid) {
  std::error_code error;
  std::size_t count = 0;
  // The count stops without a report if the directory cannot be opened or read, so a gone process
  // gives 0.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

void HeadsetProcess::launch(std::map<std::string, std::string> extra) {
  server_ = start(std::move(extra));
  port_ = serving(*server_);
  // On failure the ASSERT leaves the function with port_ at 0 while server_ is still set.
  ASSERT_NE(port_, 0u) << server_->out() << server_->err();
}

void HeadsetProcess::shut_down() {
  stop(*server_);
  server_.reset();
  port_ = 0;
}

std::uint64_t HeadsetProcess::share(const fs::path& folder) {
  HttpAnswer answer = http(port_, "POST", "/v1/resources/file-folder", json{{"path", folder.string()}}.dump());
  EXPECT_EQ(answer.status, 200) << answer.raw;
  // A non-200 answer is recorded and then turned into 0, which the callers' ASSERT_NE checks stop
  // on.
  if (answer.status != 200) return 0;
  return answer.body["resource"]["id"].get<std::uint64_t>();
}

HttpAnswer HeadsetProcess::put_settings(bool deletable) {
  // Every call sends all four fields, so the password and remote access are reset each time as
  // well.
  const json body{{"self_name", "Attic NAS"}, {"password", ""}, {"remote_enabled", false}, {"deletable", deletable}};
  HttpAnswer answer = http(port_, "PUT", "/v1/settings", body.dump());
  EXPECT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.body["deletable"], deletable) << answer.raw;
  return answer;
}

bool HeadsetProcess::healthy() { return http(port_, "GET", "/v1/health").status == 200; }

::testing::AssertionResult HeadsetProcess::await_shares(const std::vector<fs::path>& roots, mh::ResourceList& out) {
  mh::Client probe =
      connect_headset("probe-" + std::to_string(Clock::now().time_since_epoch().count()), mh::SessionTag{});
  return await_list(
      probe,
      [&](const mh::ResourceList& list) {
        // Accepts only exactly as many blocks as roots, in the same order, each non-empty and led
        // by its root's node.
        if (list.folders.size() != roots.size()) return false;
        for (std::size_t i = 0; i < roots.size(); ++i) {
          const auto& nodes = list.folders[i].nodes;
          if (nodes.empty() || nodes.front().path != roots[i].string()) return false;
        }
        return true;
      },
      &out);
}

}  // namespace tamsel_test
