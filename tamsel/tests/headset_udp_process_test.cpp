// End-to-end tests of the UDP side: the real tamsel binary with the real
// bridge and link SDK, found by its LAN announce and played over reliable
// UDP sessions by the reference headset client library, or by a hand-driven
// UDP headset (udp_headset.h) where a test needs datagrams no well-behaved
// client sends. Each test moves into a private network namespace first
// (HeadsetProcess::SetUp); the SDK's UDP sockets are on 10.77.0.1,
// 10.77.0.2, 169.254.10.1 and fd77::1 there. The two-namespace tests add a
// headset namespace of their own behind a veth pair (HeadsetNamespace).
#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include "headset_fixture.h"
#include "morvane_headset/discovery.h"
#include "udp_headset.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- Raw wire pieces ---------------------------------------------------------------------

// Codes from the client's own encoders, so only the malformation is ours.
const std::uint32_t kDataCode = leading_u32(mh::encode_client_data(0, {}));
const std::uint32_t kAckCode = leading_u32(mh::encode_client_ack({}));
const std::uint32_t kAckProbeCode = leading_u32(mh::encode_client_ack({}, true));
const std::uint32_t kCloseCode = leading_u32(mh::encode_close());
const std::uint32_t kHelloCode = leading_u32(mh::encode_hello("", "", std::nullopt));

// A client data datagram with every field given (the segment length field
// need not match the bytes).
mh::Bytes data_datagram(std::int64_t sequence, std::int32_t segment_length, const mh::Bytes& bytes,
                        std::int32_t declared_extra = 0) {
  const std::int32_t payload = static_cast<std::int32_t>(16 + bytes.size()) + declared_extra;
  return Wire{}.u32(kDataCode).i32(payload).i64(sequence).i32(segment_length).i32(0).raw(bytes).bytes;
}

// A tagged hello whose encoding is exactly `size` bytes (the GUID pads it).
mh::Bytes hello_of_size(std::size_t size, mh::SessionTag tag) {
  const std::size_t base = mh::encode_hello("", "Quest 3", tag).size();
  return mh::encode_hello(std::string(size - base, 'g'), "Quest 3", tag);
}

// ---- Checks over HTTP ------------------------------------------------------------------------

::testing::AssertionResult devices_become(unsigned port, const std::function<bool(const json&)>& accept,
                                          std::chrono::seconds bound = 30s) {
  HttpAnswer answer;
  for (const auto deadline = Clock::now() + bound; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    answer = http(port, "GET", "/v1/devices");
    if (answer.status == 200 && accept(answer.body["devices"])) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "devices are still: " << answer.raw;
}

std::size_t count_guid(const json& devices, const std::string& guid) {
  return static_cast<std::size_t>(
      std::count_if(devices.begin(), devices.end(), [&](const json& d) { return d["guid"] == guid; }));
}

std::set<std::string> endpoint_texts(const std::vector<mh::Endpoint>& endpoints) {
  std::set<std::string> texts;
  for (const mh::Endpoint& e : endpoints) texts.insert(e.text());
  return texts;
}

class UdpHeadsetProcess : public HeadsetProcess {
 protected:
  // A UDP session of the reference client to `host` that has sent its hello.
  mh::Client udp_headset(const std::string& guid, mh::SessionTag tag, const mh::UdpOptions& options = {},
                         const std::string& host = kHeadsetServer) {
    mh::Client client;
    if (mh::Status connected = client.connect_udp(host, kUdpPort, options); !connected) {
      ADD_FAILURE() << guid << ": " << connected.message();
      return client;
    }
    if (mh::Status sent = client.hello(guid, "Quest 3", tag); !sent) ADD_FAILURE() << guid << ": " << sent.message();
    return client;
  }

  HttpAnswer put_password(const std::string& password, bool deletable = false) {
    const json body{
        {"self_name", "Attic NAS"}, {"password", password}, {"remote_enabled", false}, {"deletable", deletable}};
    HttpAnswer answer = http(port_, "PUT", "/v1/settings", body.dump());
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return answer;
  }

  // Shares one folder with `files` (name -> content) and returns the ids.
  std::map<std::string, std::int32_t> share_files(const fs::path& folder,
                                                  const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) write_file(folder / name, content);
    launch();
    std::map<std::string, std::int32_t> ids;
    if (HasFatalFailure() || share(folder) == 0) return ids;
    mh::ResourceList list;
    EXPECT_TRUE(await_shares({folder}, list));
    for (const auto& [name, content] : files) ids[name] = id_of(list, folder / name);
    return ids;
  }
};

// Waits for an announce that satisfies `accept`; every announce heard on
// the way is handed to `each` too.
::testing::AssertionResult await_announce(mh::AnnounceListener& listener,
                                          const std::function<bool(const mh::HeardAnnounce&)>& accept,
                                          const std::function<void(const mh::HeardAnnounce&)>& each,
                                          mh::HeardAnnounce* out = nullptr, std::chrono::milliseconds bound = 20s) {
  const auto deadline = Clock::now() + bound;
  int heard = 0;
  std::string last;
  while (Clock::now() < deadline) {
    mh::Heard got = listener.next(deadline);
    if (const auto* bad = std::get_if<mh::HeardMalformed>(&got)) {
      return ::testing::AssertionFailure() << "malformed announce from " << bad->from << ": " << bad->message;
    }
    const auto* announce = std::get_if<mh::HeardAnnounce>(&got);
    if (announce == nullptr) continue;
    ++heard;
    last = announce->announce.name + " from " + announce->from;
    each(*announce);
    if (accept(*announce)) {
      if (out != nullptr) *out = *announce;
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "no acceptable announce among " << heard << " (last: " << last << ") "
                                       << listener.error();
}

// ---- The announce ------------------------------------------------------------------------------

// The fields every announce of this server must carry, whatever the password.
void expect_lan_fields(const mh::ServerAnnounce& a, const std::set<std::string>& udp,
                       const std::set<std::string>& tcp) {
  EXPECT_EQ(a.name, "Attic NAS");
  EXPECT_EQ(endpoint_texts(a.udp), udp);
  EXPECT_EQ(endpoint_texts(a.tcp), tcp);
  EXPECT_FALSE(a.deletable);
  EXPECT_TRUE(a.modifiable_from_vr);
  EXPECT_FALSE(a.remote_link_enabled);
}

TEST_F(UdpHeadsetProcess, TheLanAnnounceCarriesNameSocketsFlagsAndProofsOfThePasswordButNeverThePassword) {
  launch();
  mh::Result<mh::AnnounceListener> opened = mh::AnnounceListener::open("0.0.0.0");
  ASSERT_TRUE(opened.ok()) << opened.error();
  mh::AnnounceListener listener = std::move(opened).value();
  const std::set<std::string> udp{"10.77.0.1:20331", "10.77.0.2:20331", "169.254.10.1:20331", "[fd77::1]:20331"};
  const std::set<std::string> tcp{"10.77.0.1:20330", "10.77.0.2:20330", "169.254.10.1:20330", "[fd77::1]:20330"};
  const std::vector<std::string> passwords{"Pa55-word!", "another secret"};
  std::vector<std::string> texts;
  const auto never_the_password = [&](const mh::HeardAnnounce& heard) {
    texts.push_back(heard.announce.password_text);
    for (const std::string& password : passwords) {
      EXPECT_EQ(heard.announce.password_text.find(password), std::string::npos) << "the announce carries the password";
    }
  };
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    put_password(password);
    mh::HeardAnnounce heard;
    ASSERT_TRUE(await_announce(
        listener,
        [&](const mh::HeardAnnounce& h) {
          return h.announce.name == "Attic NAS" && mh::check_password(h.announce, password).both();
        },
        never_the_password, &heard));
    expect_lan_fields(heard.announce, udp, tcp);
    EXPECT_EQ(heard.from.substr(heard.from.rfind(':')), ":20331") << heard.from;
    // The proofs belong to this password and to no other.
    for (const std::string& other : passwords) {
      if (other == password) continue;
      const mh::ProofCheck check = mh::check_password(heard.announce, other);
      EXPECT_FALSE(check.proof1 || check.proof2) << other;
    }
    EXPECT_NE(heard.announce.password_text, "");
  }
  // Broadcast again and again: at least two more within 2 s periods.
  int more = 0;
  ASSERT_TRUE(await_announce(
      listener, [&](const mh::HeardAnnounce&) { return ++more >= 2; }, never_the_password, nullptr, 10s));
  shut_down();
}

TEST_F(UdpHeadsetProcess, AcrossAVethPairTheHeadsetNamespaceHearsTheAnnounceAndPlaysOverUdpAlsoUnderLoss) {
  HeadsetNamespace lab;
  ASSERT_EQ(lab.failure(), "");
  const fs::path clips = shared() / "Clips";
  const std::string clip = distinct_bytes(6 * kMiB + 4321, 41);
  const auto ids = share_files(clips, {{"Clip.mp4", clip}});
  ASSERT_NE(ids.at("Clip.mp4"), 0);
  put_password("Pa55-word!");

  // The broadcast reaches the other namespace, naming the NAS side's sockets.
  auto listener = lab.inside([] { return std::optional(mh::AnnounceListener::open("0.0.0.0")); });
  ASSERT_TRUE(listener && listener->ok()) << (listener ? listener->error() : "no listener");
  mh::HeardAnnounce heard;
  ASSERT_TRUE(await_announce(
      listener->value(), [](const mh::HeardAnnounce& h) { return mh::check_password(h.announce, "Pa55-word!").both(); },
      [](const mh::HeardAnnounce& h) { EXPECT_EQ(h.announce.password_text.find("Pa55-word!"), std::string::npos); },
      &heard));
  EXPECT_EQ(heard.from, "10.88.0.1:20331");
  EXPECT_EQ(heard.announce.name, "Attic NAS");
  EXPECT_TRUE(endpoint_texts(heard.announce.udp).contains("10.88.0.1:20331"));
  EXPECT_TRUE(endpoint_texts(heard.announce.tcp).contains("10.88.0.1:20330"));
  EXPECT_FALSE(endpoint_texts(heard.announce.udp).contains("10.88.0.2:20331"));

  // A whole video over UDP across the pair, then with 10 % loss both ways.
  for (const int permille : {0, 100}) {
    SCOPED_TRACE("loss per mille " + std::to_string(permille));
    ASSERT_TRUE(lab.loss(permille));
    mh::Client client = lab.inside([&] {
                             return std::optional(udp_headset("veth-" + std::to_string(permille), mh::SessionTag{1, 9},
                                                              {}, "10.88.0.1"));
                           })
                            .value();
    ASSERT_TRUE(await_list(client, [&](const mh::ResourceList& l) { return folder_at(l, clips) != nullptr; }));
    mh::Player player(client, 1, ids.at("Clip.mp4"), static_cast<std::int64_t>(clip.size()), 4 * kMiB);
    ASSERT_TRUE(ok(player.open(false)));
    EXPECT_TRUE(play_until(player, clip, player.file_size(), 60s));
    const mh::UdpStats stats = client.udp_stats().value_or(mh::UdpStats{});
    if (permille > 0) {
      EXPECT_GT(stats.server_resends, 0u) << "nothing was sent again under loss";
    }
    client.close();
  }
  ASSERT_TRUE(lab.loss(0));
  shut_down();
}

TEST_F(UdpHeadsetProcess, AProbeMakesAnAnnounceTargetThatASilentProberLosesAndAnAnsweringOneKeeps) {
  launch();
  RawHeadset silent("10.77.0.2");
  RawHeadset keeper("169.254.10.1");
  ASSERT_TRUE(silent.bound() && keeper.bound());
  const auto probed = Clock::now();
  silent.send(mh::encode_probe());
  keeper.send(mh::encode_probe());
  int answered = 0;
  // The silent prober's announces stop after more than 10 of them went
  // unanswered; the keeper answers each with an ack-probe.
  const auto quiet = [&] { return !silent.announce_times.empty() && Clock::now() - silent.announce_times.back() > 7s; };
  const auto deadline = Clock::now() + 45s;
  while (!quiet() && Clock::now() < deadline) {
    silent.pump(10ms);
    const int before = keeper.announces;
    keeper.pump(10ms);
    if (keeper.announces > before) {
      keeper.send(Wire{}.u32(kAckProbeCode).i32(8).i32(mh::kAckKind).i32(0).bytes);
      ++answered;
    }
  }
  ASSERT_TRUE(quiet()) << "the silent prober still gets announces after 45 s";
  std::string times;
  for (const auto& t : silent.announce_times) {
    times += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - probed).count()) + " ";
  }
  SCOPED_TRACE("announces to the silent prober at (ms after the probe): " + times);
  EXPECT_EQ(silent.probe_replies, 1);
  EXPECT_EQ(keeper.probe_replies, 1);
  ASSERT_FALSE(silent.announce_times.empty());
  EXPECT_LT(silent.announce_times.front() - probed, 5s);  // the next announce round, with room for a loaded machine
  // Each IPv4 socket of the server (three on this LAN) announces to every
  // target every 2 s, so announces come in bursts of three; the target goes
  // once more than 10 of them were unanswered.
  std::vector<int> bursts{1};
  for (std::size_t i = 1; i < silent.announce_times.size(); ++i) {
    if (silent.announce_times[i] - silent.announce_times[i - 1] < 1500ms) {
      ++bursts.back();
    } else {
      bursts.push_back(1);
    }
  }
  // The first burst may be short: a socket that announced in the pass that
  // received the probe, before the probe, waits for its next round.
  EXPECT_LE(bursts.front(), 3);
  for (std::size_t i = 1; i < bursts.size(); ++i) EXPECT_EQ(bursts[i], 3) << "burst " << i;
  EXPECT_GT(silent.announces, 10);
  EXPECT_LE(silent.announces, 13);
  EXPECT_GT(silent.announce_times.back() - probed, 5s);
  // The keeper is still a target now: its announces go on.
  const int kept = keeper.announces;
  EXPECT_TRUE(keeper.until([&] { return keeper.announces >= kept + 2; }, 8s));
  EXPECT_GE(answered, 3);
  shut_down();
}

// ---- Sessions -----------------------------------------------------------------------------------

TEST_F(UdpHeadsetProcess, ASessionDeliversTheListAndWholeVideosByteExactAlsoWhenDatagramsAreLost) {
  const fs::path clips = shared() / "Clips";
  const std::string clip = distinct_bytes(7 * kMiB + 999, 42);
  const auto ids = share_files(clips, {{"Clip.mp4", clip}, {"Small.mkv", distinct_bytes(5000, 43)}});
  ASSERT_NE(ids.at("Clip.mp4"), 0);
  struct Case {
    const char* name;
    double drop_percent;
  } cases[] = {{"no loss", 0}, {"10 % dropped", 10}, {"30 % dropped", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mh::UdpOptions options;
    options.drop_percent = c.drop_percent;
    options.drop_seed = 7;
    mh::Client client = udp_headset(std::string("udp-") + c.name, mh::SessionTag{2, 11}, options);
    mh::ResourceList list;
    ASSERT_TRUE(await_list(
        client, [&](const mh::ResourceList& l) { return folder_at(l, clips) != nullptr; }, &list));
    EXPECT_TRUE(client.last_event_compressed());
    EXPECT_EQ(id_of(list, clips / "Clip.mp4"), ids.at("Clip.mp4"));
    EXPECT_NE(node_at(list, clips / "Small.mkv"), nullptr);
    mh::Player player(client, 1, ids.at("Clip.mp4"), static_cast<std::int64_t>(clip.size()), 4 * kMiB);
    ASSERT_TRUE(ok(player.open(false)));
    EXPECT_TRUE(play_until(player, clip, player.file_size(), 90s));
    EXPECT_TRUE(player.at_end());
    const mh::UdpStats stats = client.udp_stats().value_or(mh::UdpStats{});
    if (c.drop_percent > 0) {
      EXPECT_GT(stats.dropped, 0u);
      EXPECT_GT(stats.server_resends, 0u) << "lost segments were never sent again";
    }
    client.close();
  }
  EXPECT_TRUE(healthy());
  shut_down();
}

TEST_F(UdpHeadsetProcess, DuplicatesAndReorderedSegmentsAreTakenOnceInOrderAndTheWindowEdgeHolds) {
  const fs::path clips = shared() / "Clips";
  const auto ids = share_files(clips, {{"Short.mp4", distinct_bytes(300000, 44)}});
  const std::int32_t id = ids.at("Short.mp4");
  ASSERT_NE(id, 0);

  // Opens of handles 1 and 2 arrive as 2, 1, 2, 1: each is handled exactly
  // once (a second open would start its stream again at offset 0).
  RawHeadset headset;
  headset.hello("reorder", mh::SessionTag{1, 21});
  ASSERT_TRUE(headset.until([&] { return headset.lists >= 1; })) << headset.errors;
  const mh::Bytes first = mh::encode_client_data(1, mh::encode_open_video(1, id, false));
  const mh::Bytes second = mh::encode_client_data(2, mh::encode_open_video(2, id, false));
  for (const mh::Bytes* datagram : {&second, &first, &second, &first}) headset.send(*datagram);
  headset.set_next_sequence(3);
  ASSERT_TRUE(headset.until([&] { return headset.played[1].size() == 300000 && headset.played[2].size() == 300000; }))
      << headset.errors;
  const auto deadline = Clock::now() + 1500ms;  // nothing more may come
  while (Clock::now() < deadline) headset.pump(50ms);
  EXPECT_EQ(headset.chunks[1].size(), 1u);
  EXPECT_EQ(headset.chunks[2].size(), 1u);
  EXPECT_TRUE(headset.acknowledged.contains(1) && headset.acknowledged.contains(2));
  EXPECT_EQ(headset.errors, "");

  // The window: a segment 0x40000 past the next expected one is taken, one
  // 0x40001 past it ends the session with the closed notice.
  const std::int64_t next = headset.next_sequence();
  headset.send(mh::encode_client_data(next + 0x40000, mh::encode_close_video(9)));
  for (const auto until = Clock::now() + 1s; Clock::now() < until;) headset.pump(50ms);
  EXPECT_EQ(headset.closed_notices, 0);
  headset.request(mh::encode_open_video(3, id, false));
  EXPECT_TRUE(headset.until([&] { return headset.played[3].size() == 300000; })) << "the session ended at the edge";
  headset.send(mh::encode_client_data(headset.next_sequence() + 0x40001, mh::encode_close_video(9)));
  EXPECT_TRUE(headset.until([&] { return headset.closed_notices >= 1; })) << "no closed notice past the edge";
  EXPECT_TRUE(devices_become(port_, [](const json& d) { return count_guid(d, "reorder") == 0; }));
  shut_down();
}

TEST_F(UdpHeadsetProcess, KeepAlivesCloseDevicesOnBothTransportsAndBans) {
  const fs::path clips = shared() / "Clips";
  const auto ids = share_files(clips, {{"Short.mp4", distinct_bytes(300000, 45)}});
  const std::int32_t id = ids.at("Short.mp4");
  ASSERT_NE(id, 0);

  // An idle session hears keep-alives.
  RawHeadset idle;
  idle.hello("idle", mh::SessionTag{1, 31});
  ASSERT_TRUE(idle.until([&] { return idle.lists >= 1; }));
  EXPECT_TRUE(idle.until([&] { return idle.keep_alives >= 1; }, 8s)) << "no keep-alive on an idle session";

  // A close with a payload is ignored; an empty one ends the session.
  idle.send(Wire{}.u32(kCloseCode).i32(4).u32(0).bytes);
  idle.request(mh::encode_open_video(1, id, false));
  EXPECT_TRUE(idle.until([&] { return idle.played[1].size() == 300000; })) << "the non-empty close ended the session";
  EXPECT_TRUE(devices_become(port_, [](const json& d) { return count_guid(d, "idle") == 1; }));
  idle.send(mh::encode_close());
  EXPECT_TRUE(devices_become(port_, [](const json& d) { return count_guid(d, "idle") == 0; }));
  idle.request(mh::encode_open_video(2, id, false));
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) idle.pump(50ms);
  EXPECT_EQ(idle.chunks[2].size(), 0u) << "a closed session still streams";

  // One device on TCP and UDP at once is listed once.
  mh::Client tcp = connect_headset("both", mh::SessionTag{1, 5});
  mh::Client udp = udp_headset("both", mh::SessionTag{2, 6});
  ASSERT_TRUE(await_list(tcp, [](const mh::ResourceList&) { return true; }));
  ASSERT_TRUE(await_list(udp, [](const mh::ResourceList&) { return true; }));
  EXPECT_TRUE(devices_become(port_, [](const json& d) { return count_guid(d, "both") == 1; }));
  const auto one = [&] {
    const HttpAnswer a = http(port_, "GET", "/v1/devices");
    return count_guid(a.body["devices"], "both");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(one(), 1u);

  // Banned: over UDP only notices come, even for an open.
  mh::Client banned_udp = udp_headset("banned-udp", mh::SessionTag{1, 7});
  ASSERT_TRUE(await_list(banned_udp, [](const mh::ResourceList&) { return true; }));
  const HttpAnswer ban = http(port_, "PUT", "/v1/devices/banned-udp", R"({"enabled": false})");
  ASSERT_EQ(ban.status, 200) << ban.raw;
  ASSERT_TRUE(ok(banned_udp.open_video(1, id, false)));
  const Received during = collect_for(banned_udp, 5s);
  EXPECT_GE(during.banned, 2) << during.log;
  EXPECT_EQ(during.chunks, 0) << during.log;
  EXPECT_EQ(during.lists, 0) << during.log;
  EXPECT_FALSE(during.closed) << during.log;
  shut_down();
}

TEST_F(UdpHeadsetProcess, ASessionThatNeverAcknowledgesGetsFewSegmentsAndIsResetAfter20Seconds) {
  const fs::path clips = shared() / "Clips";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 200; ++i) files["A video with a long name number " + std::to_string(i) + ".mp4"] = "x";
  const auto ids = share_files(clips, files);
  ASSERT_FALSE(ids.empty());
  // A hello from an address that never acknowledges (a forged source, say).
  RawHeadset spoofed;
  spoofed.acknowledge = false;
  const auto start = Clock::now();
  spoofed.hello("spoofed", mh::SessionTag{1, 41});
  EXPECT_TRUE(devices_become(port_, [](const json& d) { return count_guid(d, "spoofed") == 1; }));
  EXPECT_TRUE(spoofed.until([&] { return !spoofed.data_seen.empty(); }));
  for (const auto until = Clock::now() + 4s; Clock::now() < until;) spoofed.pump(50ms);
  EXPECT_GE(spoofed.data_seen.size(), 1u);
  EXPECT_LE(spoofed.data_seen.size(), 16u) << "segments before the first acknowledgement";
  EXPECT_GT(std::count_if(spoofed.data_seen.begin(), spoofed.data_seen.end(), [](auto& s) { return s.second > 1; }), 0)
      << "nothing was sent again";
  // Gone from the devices after 20 s without an acknowledgement.
  EXPECT_TRUE(devices_become(
      port_, [](const json& d) { return count_guid(d, "spoofed") == 0; }, 45s));
  EXPECT_GE(Clock::now() - start, 19s);
  EXPECT_LE(spoofed.data_seen.size(), 16u);
  shut_down();
}

TEST_F(UdpHeadsetProcess, HellosOfEveryWrongShapeAreIgnoredAndTheLargestOneIsTaken) {
  launch();
  ASSERT_NE(share(shared()), 0u);
  const mh::SessionTag tag{1, 51};
  const mh::Bytes good = mh::encode_hello("shape", "Quest 3", tag);
  const mh::Bytes legacy = mh::encode_hello("shape", "Quest 3", std::nullopt);
  mh::Bytes longer = good;
  longer.push_back(0);
  const mh::Bytes shorter(good.begin(), good.end() - 1);
  const auto size = static_cast<std::int32_t>(good.size());
  struct Shape {
    const char* what;
    mh::Bytes datagram;
  } shapes[] = {
      {"4097 bytes", mh::encode_client_data(0, hello_of_size(4097, tag))},
      {"no tag and key", mh::encode_client_data(0, legacy)},
      {"a byte past the key", mh::encode_client_data(0, longer)},
      {"a byte short of the key", mh::encode_client_data(0, shorter)},
      {"segment length one more than the bytes", data_datagram(0, size + 1, good)},
      {"segment length one less than the bytes", data_datagram(0, size - 1, good)},
      {"segment length 0", data_datagram(0, 0, good)},
      {"segment length -1", data_datagram(0, -1, good)},
      {"negative sequence", data_datagram(-1, size, good)},
      {"frame length one more than the datagram", data_datagram(0, size, good, 1)},
      {"frame length one less than the datagram", data_datagram(0, size, good, -1)},
      {"GUID of 2^63 bytes", mh::encode_client_data(0, Wire{}.u32(kHelloCode).u64(std::uint64_t{1} << 63).bytes)},
      {"name longer than the segment",
       mh::encode_client_data(0, Wire{}.u32(kHelloCode).u64(1).raw(mh::Bytes{'g'}).u64(5000).bytes)},
      {"hello code only", mh::encode_client_data(0, Wire{}.u32(kHelloCode).bytes)},
      {"an ack-probe carrying a hello", Wire{}.u32(kAckProbeCode).i32(size).raw(good).bytes},
  };
  std::vector<std::unique_ptr<RawHeadset>> headsets;
  for (const Shape& shape : shapes) {
    auto headset = std::make_unique<RawHeadset>();
    headset->send(shape.datagram);
    headsets.push_back(std::move(headset));
  }
  RawHeadset largest;
  largest.hello_bytes(hello_of_size(4096, tag), tag);
  EXPECT_TRUE(largest.until([&] { return largest.lists >= 1; })) << "the 4096-byte hello got no list";
  for (const auto until = Clock::now() + 2s; Clock::now() < until;) {
    for (auto& headset : headsets) headset->pump(5ms);
  }
  for (std::size_t i = 0; i < headsets.size(); ++i) {
    // Announces only (an ack-probe also asks for them), nothing of a session.
    EXPECT_EQ(headsets[i]->datagrams, static_cast<std::size_t>(headsets[i]->announces))
        << shapes[i].what << " was answered";
  }
  EXPECT_TRUE(healthy());
  shut_down();
}

// ---- Load and hostile datagrams -----------------------------------------------------------------

// Adds `count` addresses 10.77.0.<first>... to the namespace's LAN side.
::testing::AssertionResult add_lan_addresses(int first, int count) {
  for (int i = first; i < first + count; ++i) {
    if (!run_command({"ip", "addr", "add", "10.77.0." + std::to_string(i) + "/24", "dev", "lan0"})) {
      return ::testing::AssertionFailure() << "cannot add 10.77.0." << i;
    }
  }
  return ::testing::AssertionSuccess();
}

void pump_all(std::vector<std::unique_ptr<RawHeadset>>& headsets, std::chrono::milliseconds period) {
  for (const auto until = Clock::now() + period; Clock::now() < until;) {
    for (auto& headset : headsets) headset->pump(0ms);
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(UdpHeadsetProcess, UdpSessionsAreCappedPerSourceAddressAndInTotal) {
  launch();
  ASSERT_NE(share(shared()), 0u);
  ASSERT_TRUE(add_lan_addresses(20, 8));
  std::vector<std::unique_ptr<RawHeadset>> sessions;
  const auto open_session = [&](const std::string& source) {
    sessions.push_back(std::make_unique<RawHeadset>(source));
    sessions.back()->hello("cap-" + std::to_string(sessions.size()), mh::SessionTag{1, 61});
    return sessions.back().get();
  };
  const auto listed = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (sessions[i]->lists == 0) return false;
    }
    return true;
  };
  const auto await_listed = [&](std::size_t from, std::size_t to) {
    for (const auto deadline = Clock::now() + kAnswerBound; Clock::now() < deadline && !listed(from, to);) {
      pump_all(sessions, 20ms);
    }
    return listed(from, to);
  };

  // Eight from one address are served, the ninth gets nothing.
  for (int i = 0; i < 8; ++i) open_session("10.77.0.2");
  ASSERT_TRUE(await_listed(0, 8));
  RawHeadset* ninth = open_session("10.77.0.2");
  pump_all(sessions, 2s);
  EXPECT_EQ(ninth->datagrams, 0u) << "the ninth session of one address was served";
  sessions.pop_back();

  // 64 in all: seven more addresses with eight each fill the table, and a
  // session from yet another address gets nothing.
  for (int a = 20; a < 27; ++a) {
    for (int i = 0; i < 8; ++i) open_session("10.77.0." + std::to_string(a));
  }
  ASSERT_TRUE(await_listed(0, 64));
  RawHeadset* extra = open_session("10.77.0.27");
  pump_all(sessions, 2s);
  EXPECT_EQ(extra->datagrams, 0u) << "a 65th session was served";
  EXPECT_TRUE(devices_become(port_, [](const json& d) { return d.size() == 64; }));

  // One leaves: the newcomer's hello, sent again, is served.
  sessions[20]->send(mh::encode_close());
  EXPECT_TRUE(devices_become(port_, [](const json& d) { return d.size() == 63; }));
  extra->hello("cap-extra", mh::SessionTag{1, 61});
  EXPECT_TRUE(extra->until([&] { return extra->lists >= 1; })) << "no room after a session left";
  EXPECT_TRUE(healthy());
  shut_down();
}

TEST_F(UdpHeadsetProcess, FloodsOfHostileDatagramsFromManyAddressesLeaveMemoryBoundedAndSessionsStreaming) {
  const fs::path clips = shared() / "Clips";
  const std::string clip = distinct_bytes(13 * kMiB + 777, 71);
  const auto ids = share_files(clips, {{"Clip.mp4", clip}, {"Short.mp4", distinct_bytes(300000, 72)}});
  const std::int32_t clip_id = ids.at("Clip.mp4");
  const std::int32_t short_id = ids.at("Short.mp4");
  ASSERT_NE(clip_id, 0);
  ASSERT_TRUE(add_lan_addresses(30, 8));
  const int pid = server_->pid();

  mh::Client live = udp_headset("live", mh::SessionTag{1, 71});
  ASSERT_TRUE(await_list(live, [](const mh::ResourceList&) { return true; }));
  mh::Player player(live, 1, clip_id, static_cast<std::int64_t>(clip.size()), 2 * kMiB);
  ASSERT_TRUE(ok(player.open(false)));
  ASSERT_TRUE(play_until(player, clip, 2 * kMiB, 30s));
  const std::int64_t baseline = resident_kib(pid);
  const std::size_t descriptors = open_descriptors(pid);
  ASSERT_GT(baseline, 0);

  // Sessions that flood their own stream with thousands of segments far
  // ahead of a gap: the server keeps a bounded reorder list.
  std::vector<std::unique_ptr<RawHeadset>> reorderers;
  for (int i = 0; i < 4; ++i) {
    reorderers.push_back(std::make_unique<RawHeadset>("10.77.0.30"));
    reorderers.back()->hello("reorder-" + std::to_string(i), mh::SessionTag{1, 72});
  }
  for (auto& r : reorderers) ASSERT_TRUE(r->until([&] { return r->lists >= 1; }));
  const mh::Bytes filler(1000, 0x5a);
  for (auto& r : reorderers) {
    for (std::int64_t s = 3; s < 6003; ++s) r->send(mh::encode_client_data(s, filler));
    r->pump(0ms);
  }

  // Meanwhile, from eight addresses: probes, random bytes, wrong lengths,
  // acknowledgements whose count does not match, segments of no session or
  // far outside any window, and hellos of wrong shapes.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread flooder([&] {
    std::vector<std::unique_ptr<RawHeadset>> sources;
    for (int a = 31; a < 38; ++a) sources.push_back(std::make_unique<RawHeadset>("10.77.0." + std::to_string(a)));
    sources.push_back(std::make_unique<RawHeadset>("169.254.10.1"));
    std::mt19937_64 random(73);
    const mh::Bytes hello = mh::encode_hello("flood", "Quest 3", mh::SessionTag{1, 74});
    std::vector<mh::Bytes> shapes{
        mh::encode_probe(),
        mh::encode_probe(),
        Wire{}.u32(kDataCode).i32(100).i64(0).bytes,
        Wire{}.u32(kAckCode).i32(24).i32(mh::kAckKind).i32(5).i64(1).i64(2).bytes,
        Wire{}.u32(kAckCode).i32(16).i32(mh::kAckKind).i32(-1).i64(1).bytes,
        Wire{}.u32(kAckProbeCode).i32(8).i32(mh::kAckKind).i32(1000000).bytes,
        Wire{}.u32(kAckCode).i32(8 + 8 * 129).i32(mh::kAckKind).i32(129).raw(mh::Bytes(8 * 129, 1)).bytes,
        mh::encode_client_data(std::int64_t{1} << 62, filler),
        mh::encode_client_data(0x40001, filler),
        data_datagram(0, 1024 * 1024, hello),
        data_datagram(0, static_cast<std::int32_t>(hello.size()), hello, 7),
        mh::encode_client_data(0, hello_of_size(4097, mh::SessionTag{1, 74})),
        Wire{}.u32(kCloseCode).i32(-8).bytes,
        mh::encode_close(),
    };
    while (!stop.load()) {
      for (auto& source : sources) {
        for (const mh::Bytes& shape : shapes) source->send(shape);
        mh::Bytes noise(random() % 1500);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        source->send(noise);
        sent += shapes.size() + 1;
        source->pump(0ms);
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  // The live session plays the whole file while memory and descriptors are sampled.
  std::int64_t peak = baseline;
  std::size_t most = descriptors;
  while (!player.at_end()) {
    const ::testing::AssertionResult played = play_until(player, clip, player.position() + 1, 60s);
    if (!played) {
      ADD_FAILURE() << played.message();
      break;
    }
    peak = std::max(peak, resident_kib(pid));
    most = std::max(most, open_descriptors(pid));
    for (auto& r : reorderers) r->pump(0ms);
  }
  stop = true;
  flooder.join();
  EXPECT_GT(sent.load(), 10000u);

  // Each reorder flooder still works or was dropped; a newcomer is served.
  for (std::size_t i = 0; i < reorderers.size(); ++i) {
    RawHeadset& r = *reorderers[i];
    r.set_next_sequence(1);
    r.request(mh::encode_open_video(1, short_id, false));
    EXPECT_TRUE(r.until([&] { return r.played[1].size() == 300000 || r.closed_notices > 0; }, 30s))
        << "reorder flooder " << i << " neither streams nor was closed";
  }
  RawHeadset newcomer("10.77.0.2");
  newcomer.hello("newcomer", mh::SessionTag{1, 75});
  EXPECT_TRUE(newcomer.until([&] { return newcomer.lists >= 1; })) << "a newcomer after the floods got no list";
  EXPECT_TRUE(healthy());
  // Four reorder lists of 4096 KiB-sized segments and the sessions come to
  // some tens of MiB; 200 MiB leaves room for the allocator and no more.
  EXPECT_LT(peak - baseline, 200 * 1024) << "resident KiB: baseline " << baseline << ", peak " << peak;
  EXPECT_LT(most, descriptors + 20) << "descriptors before the floods: " << descriptors;
  shut_down();
}

}  // namespace
}  // namespace tamsel_test
