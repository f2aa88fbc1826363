// End-to-end tests of headset sessions: the real tamsel binary with the real
// bridge and link SDK, driven over HTTP (shares, settings, device switches)
// and over the device protocol with the reference headset client library.
// Each test moves into a private network namespace of its own first
// (HeadsetProcess::SetUp) and connects its headsets to the SDK's listener on
// 10.77.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "headset_fixture.h"
#include "morvane_headset/wire.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- Raw wire pieces ---------------------------------------------------------------

const std::uint32_t kHelloCode = leading_u32(mh::encode_hello("", "", std::nullopt));
const std::uint32_t kClientFrameCode = leading_u32(mh::encode_client_frame({}));
const std::uint32_t kDeleteFilesCode = leading_u32(mh::encode_delete_files({}), 8);

// A client stream frame header declaring `length` payload bytes.
mh::Bytes frame_header(std::uint32_t length) { return Wire{}.u32(kClientFrameCode).u32(length).bytes; }

mh::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The first whole server frame on `fd`, as sent (nothing once the bound passes).
std::optional<mh::ServerFrame> first_frame(int fd, mh::Bytes& buffer) {
  const auto deadline = Clock::now() + kAnswerBound;
  while (Clock::now() < deadline) {
    const mh::FrameSplit split = mh::split_server_frame(buffer);
    if (const auto* frame = std::get_if<mh::ServerFrame>(&split)) return *frame;
    if (std::holds_alternative<mh::FrameError>(split)) return std::nullopt;
    pollfd waiter{fd, POLLIN, 0};
    if (poll(&waiter, 1, 200) <= 0) continue;
    std::uint8_t chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.insert(buffer.end(), chunk, chunk + n);
  }
  return std::nullopt;
}

// ---- Small checks --------------------------------------------------------------------

// Opens `file_id` on `handle` and waits for its first chunk (at offset 0):
// the session is bound, not banned, and its earlier requests were handled.
::testing::AssertionResult first_chunk_arrives(mh::Client& client, std::int64_t handle, std::int32_t file_id) {
  if (mh::Status sent = client.open_video(handle, file_id, false); !sent) {
    return ::testing::AssertionFailure() << sent.message();
  }
  const auto deadline = Clock::now() + kAnswerBound;
  while (true) {
    const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    mh::Event event = client.next_event(left);
    if (const auto* chunk = std::get_if<mh::VideoChunk>(&event)) {
      // Other handles, or an earlier stream of this one still on its way.
      if (chunk->handle != handle || chunk->offset != 0) continue;
      if (!chunk->data.empty()) return ::testing::AssertionSuccess();
    } else if (std::holds_alternative<mh::ResourceList>(event)) {
      continue;
    }
    return ::testing::AssertionFailure() << "expected the first chunk of handle " << handle
                                         << ", got: " << mh::describe(event);
  }
}

// Reads chunks of `handle` from `from` to `until` in order, comparing them
// with `content`; nothing but chunks of that handle (and lists) may come.
::testing::AssertionResult chunks_arrive(mh::Client& client, std::int64_t handle, const std::string& content,
                                         std::int64_t from, std::int64_t until) {
  const auto deadline = Clock::now() + kAnswerBound;
  std::int64_t next = from;
  while (next < until) {
    const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    mh::Event event = client.next_event(left);
    if (std::holds_alternative<mh::ResourceList>(event)) continue;
    const auto* chunk = std::get_if<mh::VideoChunk>(&event);
    if (chunk == nullptr || chunk->handle != handle || chunk->offset != next ||
        static_cast<std::size_t>(next) + chunk->data.size() > content.size() ||
        !std::equal(chunk->data.begin(), chunk->data.end(), content.begin() + next,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
      return ::testing::AssertionFailure()
             << "expected the bytes at " << next << " of handle " << handle << ", got: " << mh::describe(event);
    }
    next += static_cast<std::int64_t>(chunk->data.size());
  }
  if (next != until) return ::testing::AssertionFailure() << "the last chunk ran past " << until << " to " << next;
  return ::testing::AssertionSuccess();
}

// Reads until `count` banned notices came; anything else fails, except
// chunks of `playing` (a handle streaming when the ban came) that were on
// their way before the first notice.
::testing::AssertionResult only_banned_notices(mh::Client& client, int count, std::int64_t playing = -1) {
  const auto deadline = Clock::now() + kAnswerBound + std::chrono::seconds(2 * count);
  int chunks = 0;
  for (int seen = 0; seen < count;) {
    const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    mh::Event event = client.next_event(left);
    if (const auto* chunk = std::get_if<mh::VideoChunk>(&event); chunk && chunk->handle == playing && seen == 0) {
      ++chunks;
      continue;
    }
    if (!std::holds_alternative<mh::Banned>(event)) {
      return ::testing::AssertionFailure() << "after " << seen << " banned notices (and " << chunks
                                           << " chunks before them): " << mh::describe(event);
    }
    ++seen;
  }
  return ::testing::AssertionSuccess();
}

// The shared tree below `root` as relative path -> (is folder, size).
std::map<std::string, std::pair<bool, std::int64_t>> tree_of(const mh::Folder& folder, const fs::path& root) {
  std::map<std::string, std::pair<bool, std::int64_t>> tree;
  for (const mh::Node& node : folder.nodes) {
    tree[fs::path(node.path).lexically_relative(root).string()] = {node.is_dir, node.size};
  }
  return tree;
}

json device(const std::string& guid, bool enabled) {
  return {{"guid", guid}, {"name", "Quest 3 IP:10.77.0.1"}, {"connected", true}, {"enabled", enabled}};
}

// GET /v1/devices until `accept` holds for the list (30 s at most).
::testing::AssertionResult devices_become(unsigned port, const std::function<bool(const json&)>& accept) {
  HttpAnswer answer;
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    answer = http(port, "GET", "/v1/devices");
    if (answer.status == 200 && accept(answer.body["devices"])) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "devices are still: " << answer.raw;
}

bool lists(const json& devices, const json& entry) {
  return std::find(devices.begin(), devices.end(), entry) != devices.end();
}

bool lists_guid(const json& devices, const std::string& guid) {
  return std::any_of(devices.begin(), devices.end(), [&](const json& d) { return d["guid"] == guid; });
}

// ---- The resource list -----------------------------------------------------------------

TEST_F(HeadsetProcess, TaggedAndLegacyHeadsetsGetTheSharedTreeAndEveryChangeOfIt) {
  const fs::path movies = shared() / "Movies";
  const fs::path extra = shared() / "Extra";
  const std::vector<std::pair<std::string, std::size_t>> files{
      {"Alpha.mp4", 3 * kMiB + 4321},
      {"Series/Ep1.mkv", 200000},
      {"Series/Ep1.srt", 1234},
      {"Series/Deep/Ep2.MOV", 77777},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    write_file(movies / files[i].first, distinct_bytes(files[i].second, i + 1));
  }
  write_file(movies / "notes.txt", "not a video\n");  // unlisted extension
  fs::create_directories(movies / "Empty");           // nothing to play inside
  write_file(extra / "Beta.webm", distinct_bytes(5000, 99));

  launch();
  ASSERT_NE(share(movies), 0u);
  mh::ResourceList scanned;
  ASSERT_TRUE(await_shares({movies}, scanned));

  // The frame itself: plain for a legacy hello, compressed for a tagged one.
  struct Kind {
    const char* name;
    std::optional<mh::SessionTag> tag;
    bool compressed;
  } kinds[] = {{"legacy", std::nullopt, false}, {"tagged", mh::SessionTag{3, 77}, true}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    const mh::Bytes hello = mh::encode_hello(std::string("raw-") + kind.name, "Quest 3", kind.tag);
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    mh::Bytes buffer;
    const std::optional<mh::ServerFrame> frame = first_frame(fd, buffer);
    ASSERT_TRUE(frame.has_value()) << "no whole frame after the hello";
    EXPECT_EQ(frame->compressed, kind.compressed);
    mh::Bytes payload(frame->body.begin(), frame->body.end());
    if (frame->compressed) {
      mh::Result<mh::Bytes> inflated = mh::inflate_payload(*frame);
      ASSERT_TRUE(inflated.ok()) << inflated.error();
      payload = std::move(inflated).value();
    }
    mh::Result<mh::Response> response = mh::decode_response(payload);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_TRUE(std::holds_alternative<mh::ResourceList>(*response));
    close(fd);
  }

  // The decoded lists of both kinds match the disk.
  mh::Client legacy = connect_headset("tree-legacy", std::nullopt);
  mh::Client tagged = connect_headset("tree-tagged", mh::SessionTag{2, 5});
  const std::int64_t series = 200000 + 1234 + 77777;
  const std::map<std::string, std::pair<bool, std::int64_t>> movies_tree{
      {".", {true, 3 * kMiB + 4321 + series}}, {"Alpha.mp4", {false, 3 * kMiB + 4321}}, {"Series", {true, series}},
      {"Series/Ep1.mkv", {false, 200000}},     {"Series/Ep1.srt", {false, 1234}},       {"Series/Deep", {true, 77777}},
      {"Series/Deep/Ep2.MOV", {false, 77777}},
  };
  for (mh::Client* client : {&legacy, &tagged}) {
    SCOPED_TRACE(client == &legacy ? "legacy" : "tagged");
    mh::ResourceList list;
    ASSERT_TRUE(await_list(
        *client, [&](const mh::ResourceList& l) { return folder_at(l, movies) != nullptr; }, &list));
    EXPECT_EQ(validate(list), std::vector<std::string>{});
    ASSERT_EQ(list.folders.size(), 1u);
    EXPECT_EQ(tree_of(list.folders[0], movies), movies_tree);
    std::set<std::int32_t> ids;
    for (const mh::Node& node : list.folders[0].nodes) {
      EXPECT_GE(node.id, 1) << node.path;
      ids.insert(node.id);
      EXPECT_EQ(node.name, fs::path(node.path).filename().string());
    }
    EXPECT_EQ(ids.size(), movies_tree.size());
    for (const auto& [file, ext] : {std::pair{"Series/Deep/Ep2.MOV", "mov"}, std::pair{"Alpha.mp4", "mp4"}}) {
      const mh::Node* node = node_at(list, movies / file);
      ASSERT_NE(node, nullptr) << file;
      EXPECT_EQ(node->ext, ext) << file;
    }
  }

  // A second share: every connected headset gets a new list with both.
  ASSERT_NE(share(extra), 0u);
  for (mh::Client* client : {&legacy, &tagged}) {
    SCOPED_TRACE(client == &legacy ? "legacy" : "tagged");
    mh::ResourceList list;
    ASSERT_TRUE(await_list(
        *client, [&](const mh::ResourceList& l) { return l.folders.size() == 2 && folder_at(l, extra) != nullptr; },
        &list));
    EXPECT_EQ(validate(list), std::vector<std::string>{});
    EXPECT_EQ(tree_of(list.folders[0], movies), movies_tree);
    EXPECT_EQ(tree_of(list.folders[1], extra), (std::map<std::string, std::pair<bool, std::int64_t>>{
                                                   {".", {true, 5000}}, {"Beta.webm", {false, 5000}}}));
  }
  shut_down();
}

// ---- Playback ----------------------------------------------------------------------------

TEST_F(HeadsetProcess, FilesStreamByteExactWithinTheWindowAndFollowSeeksAndReopens) {
  const fs::path clips = shared() / "Clips";
  const std::string content = distinct_bytes(13 * kMiB + 777, 7);
  write_file(clips / "Clip.mp4", content);
  const auto size = static_cast<std::int64_t>(content.size());
  launch();
  ASSERT_NE(share(clips), 0u);
  mh::ResourceList list;
  ASSERT_TRUE(await_shares({clips}, list));
  const std::int32_t id = id_of(list, clips / "Clip.mp4");
  ASSERT_NE(id, 0);

  mh::Client client = connect_headset("player", mh::SessionTag{});
  ASSERT_TRUE(await_list(client, [](const mh::ResourceList&) { return true; }));

  // A hello and the first request in one segment: the request is not lost.
  mh::Client eager;
  ASSERT_TRUE(ok(eager.connect(kHeadsetServer, kHeadsetPort, 5s)));
  ASSERT_TRUE(ok(eager.send_raw(Wire{}
                                    .raw(mh::encode_hello("eager", "Quest 3", mh::SessionTag{}))
                                    .raw(mh::encode_open_video(1, id, false))
                                    .bytes)));
  EXPECT_TRUE(chunks_arrive(eager, 1, content, 0, 2 * kMiB));

  // The whole file, with the player keeping the window 4 MiB ahead.
  mh::Player whole(client, 1, id, size, 4 * kMiB);
  ASSERT_TRUE(ok(whole.open(false)));
  EXPECT_TRUE(play_until(whole, content, size));
  EXPECT_TRUE(whole.at_end());

  // Without a window move the server reads no further than the 10 MiB it
  // opens with; moving the end releases the rest.
  ASSERT_TRUE(ok(client.open_video(2, id, false)));
  EXPECT_TRUE(chunks_arrive(client, 2, content, 0, mh::kDefaultWindowBytes));
  const Received idle = collect_for(client, 1500ms);
  EXPECT_EQ(idle.chunks, 0) << idle.log;
  ASSERT_TRUE(ok(client.seek_video(2, mh::SeekMode::kMoveEnd, 0, size)));
  EXPECT_TRUE(chunks_arrive(client, 2, content, mh::kDefaultWindowBytes, size));
  ASSERT_TRUE(ok(client.close_video(2)));

  // Seeks back, forward, to the end and past it (nothing more comes) and back again.
  mh::Player seeker(client, 3, id, size, 2 * kMiB);
  ASSERT_TRUE(ok(seeker.open(false)));
  EXPECT_TRUE(play_until(seeker, content, 2 * kMiB + 1));
  ASSERT_TRUE(ok(seeker.seek(kMiB / 2 + 3)));
  EXPECT_TRUE(play_until(seeker, content, 3 * kMiB));
  ASSERT_TRUE(ok(seeker.seek(9 * kMiB + 5)));
  EXPECT_TRUE(play_until(seeker, content, 11 * kMiB));
  ASSERT_TRUE(ok(seeker.seek(size)));
  ASSERT_TRUE(ok(seeker.seek(size + 100)));
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    const mh::PlayStep step = seeker.next(500ms);
    if (const auto* data = std::get_if<mh::PlayData>(&step)) {
      // Chunks read before the seek may still be on their way; nothing else.
      ASSERT_TRUE(data->stale) << "chunk at " << data->offset << " after a seek past the end";
    }
  }
  ASSERT_TRUE(ok(seeker.seek(kMiB)));
  EXPECT_TRUE(play_until(seeker, content, size));

  // A closed handle opens again from the start.
  mh::Player reopened(client, 4, id, size, 2 * kMiB);
  ASSERT_TRUE(ok(reopened.open(false)));
  EXPECT_TRUE(play_until(reopened, content, 3 * kMiB));
  ASSERT_TRUE(ok(reopened.close()));
  ASSERT_TRUE(ok(reopened.open(true)));
  EXPECT_TRUE(play_until(reopened, content, size));
  shut_down();
}

TEST_F(HeadsetProcess, WhatCannotBePlayedAnswersTheOpenFailureAndHoldsNobodyUp) {
  const fs::path lib = shared() / "Lib";
  const fs::path other = shared() / "Other";
  const std::string good = distinct_bytes(3 * kMiB + 11, 3);
  write_file(lib / "Good.mp4", good);
  write_file(lib / "Gone.mp4", distinct_bytes(4096, 4));
  ASSERT_EQ(mkfifo((lib / "Pipe.mkv").c_str(), 0644), 0);  // named like a video, never written
  write_file(other / "Orphan.mp4", distinct_bytes(4096, 5));
  launch();
  ASSERT_NE(share(lib), 0u);
  const std::uint64_t other_id = share(other);
  ASSERT_NE(other_id, 0u);
  mh::ResourceList list;
  ASSERT_TRUE(await_shares({lib, other}, list));

  struct Case {
    const char* what;
    std::int32_t file_id;
  } cases[] = {
      {"a file deleted after the scan", id_of(list, lib / "Gone.mp4")},
      {"a FIFO named like a video", id_of(list, lib / "Pipe.mkv")},
      {"a file of a folder no longer shared", id_of(list, other / "Orphan.mp4")},
      {"an id the server never gave", 987654},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.file_id, 0) << c.what << " is not in the list";
  }
  fs::remove(lib / "Gone.mp4");
  ASSERT_EQ(http(port_, "DELETE", "/v1/resources/" + std::to_string(other_id)).status, 200);

  mh::Client asker = connect_headset("asker", mh::SessionTag{});
  mh::Client bystander = connect_headset("bystander", mh::SessionTag{});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(ok(asker.open_video(static_cast<std::int64_t>(i + 1), cases[i].file_id, false)));
  }
  // Another session plays meanwhile, and so does the asker afterwards.
  mh::Player other_player(bystander, 1, id_of(list, lib / "Good.mp4"), static_cast<std::int64_t>(good.size()), kMiB);
  ASSERT_TRUE(ok(other_player.open(false)));
  EXPECT_TRUE(play_until(other_player, good, other_player.file_size()));

  std::set<std::int64_t> failed;
  while (failed.size() < std::size(cases)) {
    mh::Event event = asker.next_event(kAnswerBound);
    if (std::holds_alternative<mh::ResourceList>(event)) continue;
    const auto* failure = std::get_if<mh::OpenFailed>(&event);
    ASSERT_NE(failure, nullptr) << "after " << failed.size() << " failures: " << mh::describe(event);
    failed.insert(failure->handle);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(failed.contains(static_cast<std::int64_t>(i + 1))) << cases[i].what;
  }
  mh::Player asker_player(asker, 9, id_of(list, lib / "Good.mp4"), static_cast<std::int64_t>(good.size()), kMiB);
  ASSERT_TRUE(ok(asker_player.open(false)));
  EXPECT_TRUE(play_until(asker_player, good, asker_player.file_size()));
  // The folder no longer shared leaves the list too.
  EXPECT_TRUE(await_list(
      asker, [&](const mh::ResourceList& l) { return l.folders.size() == 1 && folder_at(l, lib) != nullptr; }));
  shut_down();
}

// ---- Sessions --------------------------------------------------------------------------------

TEST_F(HeadsetProcess, ASecondHelloOfADeviceKeepsOrReplacesItsSessionByTagAndKey) {
  const fs::path clips = shared() / "Clips";
  write_file(clips / "Short.mp4", distinct_bytes(300000, 8));
  launch();
  ASSERT_NE(share(clips), 0u);
  mh::ResourceList list;
  ASSERT_TRUE(await_shares({clips}, list));
  const std::int32_t id = id_of(list, clips / "Short.mp4");

  using Tag = std::optional<mh::SessionTag>;
  struct Case {
    const char* what;
    Tag first;
    Tag second;
    bool replaces;
  } cases[] = {
      {"same key, same tag", mh::SessionTag{5, 9}, mh::SessionTag{5, 9}, false},
      {"same key, lower tag", mh::SessionTag{5, 9}, mh::SessionTag{4, 9}, false},
      {"two legacy hellos", std::nullopt, std::nullopt, false},
      {"same key, greater tag", mh::SessionTag{5, 9}, mh::SessionTag{6, 9}, true},
      {"another key, lower tag", mh::SessionTag{5, 9}, mh::SessionTag{1, 10}, true},
      {"legacy, then tagged", std::nullopt, mh::SessionTag{1, 1}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string guid = "twin-" + std::to_string(++n);
    mh::Client first = connect_headset(guid, c.first);
    ASSERT_TRUE(await_list(first, [](const mh::ResourceList&) { return true; }));
    mh::Client second = connect_headset(guid, c.second);
    mh::Client& survivor = c.replaces ? second : first;
    mh::Client& dropped = c.replaces ? first : second;
    if (c.replaces) {
      EXPECT_TRUE(await_list(second, [](const mh::ResourceList&) { return true; }));
    }
    EXPECT_TRUE(await_close(dropped));
    EXPECT_TRUE(first_chunk_arrives(survivor, 1, id));
  }
  shut_down();
}

TEST_F(HeadsetProcess, AConnectionThatBreaksTheProtocolIsClosed) {
  launch();
  struct Case {
    const char* what;
    bool hello;
    mh::Bytes bytes;
    bool closes;
  } cases[] = {
      {"text instead of a hello", false, bytes_of("GET / HTTP/1.1\r\nHost: nas\r\n\r\n"), true},
      {"a frame announcing 0x2000001 bytes", true, frame_header(0x2000001), true},
      // The largest frame allowed is merely incomplete: the session waits.
      {"a frame announcing 0x2000000 bytes", true, Wire{}.raw(frame_header(0x2000000)).text("partial").bytes, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string guid = "broken-" + std::to_string(++n);
    mh::Client client;
    if (c.hello) {
      client = connect_headset(guid, mh::SessionTag{});
      ASSERT_TRUE(await_list(client, [](const mh::ResourceList&) { return true; }));
    } else {
      ASSERT_TRUE(ok(client.connect(kHeadsetServer, kHeadsetPort, 5s)));
    }
    ASSERT_TRUE(ok(client.send_raw(c.bytes)));
    if (c.closes) {
      // At once: a silent peer would only be dropped after a minute.
      EXPECT_TRUE(await_close(client, 5s));
    } else {
      const Received received = collect_for(client, 1500ms);
      EXPECT_FALSE(received.closed) << received.log;
      EXPECT_TRUE(devices_become(port_, [&](const json& d) { return lists_guid(d, guid); }));
    }
  }
  shut_down();
}

// ---- Devices and bans ------------------------------------------------------------------------

TEST_F(HeadsetProcess, DevicesAreListedWhileConnectedAndABanFollowsTheHeadsetUntilLifted) {
  const fs::path clips = shared() / "Clips";
  const fs::path extra = shared() / "Extra";
  const std::string short_clip = distinct_bytes(300000, 9);
  const std::string long_clip = distinct_bytes(24 * kMiB, 18);
  write_file(clips / "Short.mp4", short_clip);
  write_file(clips / "Long.mp4", long_clip);
  write_file(extra / "Beta.mp4", distinct_bytes(5000, 10));
  launch();
  ASSERT_NE(share(clips), 0u);
  mh::ResourceList list;
  ASSERT_TRUE(await_shares({clips}, list));
  const std::int32_t id = id_of(list, clips / "Short.mp4");

  // Listed with the name the headset gave and its address; gone when it leaves.
  mh::Client quest = connect_headset("quest-a", mh::SessionTag{1, 1});
  mh::Client visitor = connect_headset("quest-visitor", mh::SessionTag{1, 1});
  ASSERT_TRUE(await_list(quest, [](const mh::ResourceList&) { return true; }));
  ASSERT_TRUE(await_list(visitor, [](const mh::ResourceList&) { return true; }));
  EXPECT_TRUE(devices_become(port_, [](const json& d) {
    return lists(d, device("quest-a", true)) && lists(d, device("quest-visitor", true));
  }));
  visitor.close();
  EXPECT_TRUE(devices_become(
      port_, [](const json& d) { return lists(d, device("quest-a", true)) && !lists_guid(d, "quest-visitor"); }));

  // Banned while it plays: once the chunks already on their way are in,
  // notices only, even while it asks for a video and a new share reaches
  // everyone else.
  mh::Player playing(quest, 1, id_of(list, clips / "Long.mp4"), 24 * kMiB, 30 * kMiB);
  ASSERT_TRUE(ok(playing.open(true)));
  ASSERT_TRUE(play_until(playing, long_clip, kMiB));
  const auto ban_time = Clock::now();
  HttpAnswer banned = http(port_, "PUT", "/v1/devices/quest-a", R"({"enabled": false})");
  ASSERT_EQ(banned.status, 200) << banned.raw;
  EXPECT_TRUE(lists(banned.body["devices"], device("quest-a", false))) << banned.raw;
  ASSERT_TRUE(ok(quest.open_video(2, id, false)));
  ASSERT_NE(share(extra), 0u);
  ASSERT_TRUE(await_shares({clips, extra}, list));
  EXPECT_TRUE(only_banned_notices(quest, 3, 1));
  // Every 2 s, not faster: the third notice cannot come before 4 s have passed.
  EXPECT_GE(Clock::now() - ban_time, 3500ms);

  // A new session of the banned headset starts banned.
  quest.close();
  quest = connect_headset("quest-a", mh::SessionTag{2, 1});
  EXPECT_TRUE(only_banned_notices(quest, 2));
  EXPECT_TRUE(devices_become(port_, [](const json& d) { return lists(d, device("quest-a", false)); }));

  // Lifted: the next session gets the list and plays.
  HttpAnswer lifted = http(port_, "PUT", "/v1/devices/quest-a", R"({"enabled": true})");
  ASSERT_EQ(lifted.status, 200) << lifted.raw;
  quest.close();
  quest = connect_headset("quest-a", mh::SessionTag{3, 1});
  EXPECT_TRUE(await_list(quest, [&](const mh::ResourceList& l) { return folder_at(l, extra) != nullptr; }));
  mh::Player player(quest, 1, id, static_cast<std::int64_t>(short_clip.size()), kMiB);
  ASSERT_TRUE(ok(player.open(false)));
  EXPECT_TRUE(play_until(player, short_clip, player.file_size()));
  EXPECT_TRUE(devices_become(port_, [](const json& d) { return lists(d, device("quest-a", true)); }));
  shut_down();
}

// ---- Deletion ------------------------------------------------------------------------------------

TEST_F(HeadsetProcess, DeletionsNeedTheDeletableSettingAndNeverFollowALink) {
  const fs::path lib = shared() / "Lib";
  const fs::path outside = dir_.path() / "outside";
  const std::string url = "http://nas.example/live.m3u8";
  const std::string real = distinct_bytes(4096, 11);
  write_file(lib / "Keep.mp4", distinct_bytes(200000, 12));
  write_file(lib / "Doomed.mp4", distinct_bytes(4096, 13));
  write_file(lib / "Trash" / "t.mp4", distinct_bytes(4096, 14));
  write_file(outside / "real.mp4", real);
  write_file(outside / "inner" / "x.mp4", real);
  fs::create_symlink(outside / "real.mp4", lib / "Trash" / "alias.mp4");
  fs::create_directory_symlink(outside, lib / "Trash" / "outside-link");

  const auto scanned = [&](const mh::ResourceList& l) {
    return folder_at(l, lib) != nullptr && std::find(l.urls.begin(), l.urls.end(), url) != l.urls.end();
  };
  const auto intact = [&] {
    return fs::exists(lib / "Keep.mp4") && fs::exists(lib / "Doomed.mp4") && fs::exists(lib / "Trash" / "t.mp4") &&
           fs::is_symlink(lib / "Trash" / "alias.mp4") && fs::is_symlink(lib / "Trash" / "outside-link");
  };

  // Off: the requests are ignored.
  launch();
  put_settings(false);
  ASSERT_NE(share(lib), 0u);
  ASSERT_EQ(http(port_, "POST", "/v1/resources/url", json{{"url", url}}.dump()).status, 200);
  mh::Client owner = connect_headset("owner", mh::SessionTag{});
  mh::ResourceList list;
  ASSERT_TRUE(await_list(owner, scanned, &list));
  EXPECT_NE(node_at(list, lib / "Trash" / "alias.mp4"), nullptr);  // a link to a file is listed
  EXPECT_EQ(node_at(list, lib / "Trash" / "outside-link"), nullptr);
  const std::vector<std::int32_t> doomed{id_of(list, lib / "Doomed.mp4"), id_of(list, lib / "Trash")};
  ASSERT_EQ(std::count(doomed.begin(), doomed.end(), 0), 0);
  ASSERT_TRUE(ok(owner.delete_files(doomed)));
  ASSERT_TRUE(ok(owner.delete_resources(std::vector<std::string>{url})));
  // Requests of one session are handled in order: once this chunk is here,
  // the deletions were handled.
  ASSERT_TRUE(first_chunk_arrives(owner, 1, id_of(list, lib / "Keep.mp4")));
  EXPECT_TRUE(intact());

  // The SDK takes the deletable switch when it starts.
  put_settings(true);
  shut_down();
  launch();
  owner = connect_headset("owner", mh::SessionTag{});
  ASSERT_TRUE(await_list(owner, scanned, &list));
  const std::int32_t keep = id_of(list, lib / "Keep.mp4");

  // A count of 2^31-1 ids in a frame holding one: nothing is deleted.
  const mh::Bytes lying = Wire{}.u32(kDeleteFilesCode).i32(0x7fffffff).i32(keep).bytes;
  ASSERT_TRUE(ok(owner.send_raw(mh::encode_client_frame(lying))));
  ASSERT_TRUE(first_chunk_arrives(owner, 1, keep));
  EXPECT_TRUE(intact());

  // On: the file, the folder with the links in it, and the URL go; what the
  // links point to stays.
  const std::vector<std::int32_t> doomed_now{id_of(list, lib / "Doomed.mp4"), id_of(list, lib / "Trash")};
  ASSERT_EQ(std::count(doomed_now.begin(), doomed_now.end(), 0), 0);
  ASSERT_TRUE(ok(owner.delete_files(doomed_now)));
  ASSERT_TRUE(ok(owner.delete_resources(std::vector<std::string>{url})));
  ASSERT_TRUE(first_chunk_arrives(owner, 2, keep));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib / "Doomed.mp4")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib / "Trash")));
  EXPECT_TRUE(fs::exists(lib / "Keep.mp4"));
  EXPECT_EQ(read_file(outside / "real.mp4"), real);
  EXPECT_EQ(read_file(outside / "inner" / "x.mp4"), real);
  EXPECT_TRUE(await_list(owner, [&](const mh::ResourceList& l) {
    return l.urls.empty() && node_at(l, lib / "Keep.mp4") != nullptr && node_at(l, lib / "Doomed.mp4") == nullptr &&
           node_at(l, lib / "Trash") == nullptr && node_at(l, lib / "Trash" / "t.mp4") == nullptr;
  }));
  EXPECT_TRUE(healthy());
  shut_down();
}

// ---- Load a headset can put on the server --------------------------------------------------------

TEST_F(HeadsetProcess, AStalledReaderAndARequestFloodLeaveOtherSessionsStreamingInBoundedMemory) {
  const fs::path big = shared() / "Big";
  const std::string clip = distinct_bytes(13 * kMiB + 777, 15);
  write_file(big / "Clip.mp4", clip);
  {
    std::ofstream(big / "Huge.mkv").close();
    fs::resize_file(big / "Huge.mkv", 2048 * kMiB);  // sparse
  }
  launch();
  ASSERT_NE(share(big), 0u);
  mh::ResourceList list;
  ASSERT_TRUE(await_shares({big}, list));
  const std::int32_t clip_id = id_of(list, big / "Clip.mp4");
  const std::int32_t huge_id = id_of(list, big / "Huge.mkv");
  const auto clip_size = static_cast<std::int64_t>(clip.size());

  // A warm stream first, so the baseline includes what streaming itself holds.
  mh::Client streamer = connect_headset("streamer", mh::SessionTag{});
  mh::Player warm(streamer, 1, clip_id, clip_size, 4 * kMiB);
  ASSERT_TRUE(ok(warm.open(false)));
  ASSERT_TRUE(play_until(warm, clip, clip_size));
  const std::int64_t baseline = resident_kib(server_->pid());
  ASSERT_GT(baseline, 0);

  // Asks for the whole 2 GiB and never reads a byte.
  mh::Client stalled = connect_headset("stalled", mh::SessionTag{});
  ASSERT_TRUE(ok(stalled.open_video(1, huge_id, true)));
  ASSERT_TRUE(ok(stalled.seek_video(1, mh::SeekMode::kMoveEnd, 0, std::int64_t{1} << 62)));
  // Thousands of opens with distinct handles in one burst, nothing read either.
  mh::Client flooder = connect_headset("flooder", mh::SessionTag{});
  mh::Bytes flood;
  for (std::int64_t handle = 1000; handle < 6000; ++handle) {
    const mh::Bytes open = mh::encode_open_video(handle, clip_id, handle % 2 == 0);
    flood.insert(flood.end(), open.begin(), open.end());
  }
  ASSERT_TRUE(ok(flooder.send_raw(flood)));

  // The streamer goes on; memory is sampled all along. Without a bound the
  // reader would pull the whole 2 GiB into memory well within this time. The
  // server holds at most 64 queued 1 MiB chunks per session and 64 pooled
  // ones: the stalled and the flooding session and the pool come to under
  // 200 MiB, so 300 MiB leaves room for the allocator and no more.
  std::int64_t peak = baseline;
  for (std::int64_t handle = 2; handle < 5; ++handle) {
    mh::Player player(streamer, handle, clip_id, clip_size, 4 * kMiB);
    ASSERT_TRUE(ok(player.open(false)));
    while (!player.at_end()) {
      ASSERT_TRUE(play_until(player, clip, player.position() + 1));
      peak = std::max(peak, resident_kib(server_->pid()));
    }
  }
  for (const auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    peak = std::max(peak, resident_kib(server_->pid()));
  }
  EXPECT_LT(peak - baseline, 300 * 1024) << "resident KiB: baseline " << baseline << ", peak " << peak;
  EXPECT_TRUE(healthy());
  shut_down();
}

TEST_F(HeadsetProcess, HostileBytesAndIdleConnectionsLeaveTheServerAndLiveSessionsIntact) {
  const fs::path clips = shared() / "Clips";
  const std::string clip = distinct_bytes(13 * kMiB + 777, 16);
  write_file(clips / "Clip.mp4", clip);
  launch();
  ASSERT_NE(share(clips), 0u);
  mh::ResourceList list;
  ASSERT_TRUE(await_shares({clips}, list));
  const std::int32_t id = id_of(list, clips / "Clip.mp4");
  const int pid = server_->pid();
  const std::size_t descriptors = open_descriptors(pid);

  mh::Client live = connect_headset("live", mh::SessionTag{});
  mh::Player player(live, 1, id, static_cast<std::int64_t>(clip.size()), 2 * kMiB);
  ASSERT_TRUE(ok(player.open(false)));
  ASSERT_TRUE(play_until(player, clip, kMiB));

  const mh::Bytes hello = mh::encode_hello("hostile", "Quest 3", mh::SessionTag{});
  const mh::Bytes open = mh::encode_open_video(1, id, false);
  mh::Bytes noise = bytes_of(distinct_bytes(256 * 1024, 17));
  noise[0] = static_cast<std::uint8_t>(~(kHelloCode & 0xff));  // never the hello's first byte
  struct Attack {
    const char* what;
    mh::Bytes bytes;
  } attacks[] = {
      {"random bytes", noise},
      {"a truncated hello", mh::Bytes(hello.begin(), hello.begin() + 9)},
      {"a GUID of 2^60 bytes", Wire{}.u32(kHelloCode).u64(std::uint64_t{1} << 60).text("0123456789").bytes},
      {"a GUID of 2^64-1 bytes", Wire{}.u32(kHelloCode).u64(~std::uint64_t{0}).text("0123456789").bytes},
      {"a name of 2^63 bytes", Wire{}.u32(kHelloCode).u64(4).text("guid").u64(std::uint64_t{1} << 63).bytes},
      {"a frame announcing 2^32-1 bytes", Wire{}.raw(hello).raw(frame_header(0xffffffff)).bytes},
      {"a truncated request", Wire{}.raw(hello).raw(mh::Bytes(open.begin(), open.end() - 5)).bytes},
      {"a request frame too short for its request",
       Wire{}.raw(hello).raw(frame_header(6)).u32(leading_u32(open, 8)).text("xx").bytes},
      {"random bytes after a hello", Wire{}.raw(hello).raw(noise).bytes},
  };
  // Each attack twice: once left open, once closed right after sending.
  std::vector<int> held;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    for (const bool keep : {true, false}) {
      const int fd = connect_raw("10.77.0.2");
      ASSERT_GE(fd, 0);
      // The server may close early; how much of the attack it took does not matter.
      (void)send(fd, attack.bytes.data(), attack.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (keep) {
        held.push_back(fd);
      } else {
        close(fd);
      }
    }
    ASSERT_TRUE(play_until(player, clip, player.position() + kMiB / 2));
  }

  // A few hundred connections that never say anything, from two hosts.
  for (int i = 0; i < 300; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, i % 2 == 0 ? "10.77.0.2" : "169.254.10.1", &address.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    address.sin_port = htons(kHeadsetPort);
    inet_pton(AF_INET, kHeadsetServer, &address.sin_addr);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    held.push_back(fd);
  }
  // A headset arriving now is not locked out, and the live session streams on.
  mh::Client newcomer = connect_headset("newcomer", mh::SessionTag{}, "10.77.0.1");
  EXPECT_TRUE(await_list(newcomer, [&](const mh::ResourceList& l) { return folder_at(l, clips) != nullptr; }));
  std::size_t most = 0;
  while (!player.at_end()) {
    ASSERT_TRUE(play_until(player, clip, player.position() + 1));
    most = std::max(most, open_descriptors(pid));
  }
  EXPECT_TRUE(healthy());
  // Half-open connections are capped (each would otherwise hold a descriptor):
  // well under the 300 idle and the attacks' connections, above the live ones.
  EXPECT_LT(most, descriptors + 100) << "descriptors before the attacks: " << descriptors;
  for (const int fd : held) close(fd);
  shut_down();
}

}  // namespace
}  // namespace tamsel_test
