// Shares that refresh themselves, end to end: the real tamsel with the real
// bridge and SDK in a private network namespace, a headset connected to it,
// and files dropped into a shared folder that reach the headset's list
// without anyone asking for a refresh: through change notifications, and
// through polling when notifications are not used.
#include "headset_fixture.h"

namespace tamsel_test {
namespace {

namespace fs = std::filesystem;

class AutoRefreshProcess : public HeadsetProcess {
 protected:
  // Shares a folder holding one video, connects a headset, drops a second
  // video (in a folder made after the share) and waits for a list that has
  // it; the server's log must name the resource and the reason.
  void expect_new_video_listed(const std::map<std::string, std::string>& env, const std::string& taken_up,
                               const std::string& reason) {
    const fs::path movies = shared() / "Movies";
    write_file(movies / "Alpha.mp4", distinct_bytes(4000, 1));
    launch(env);
    const std::uint64_t id = share(movies);
    ASSERT_NE(id, 0u);
    mh::ResourceList list;
    ASSERT_TRUE(await_shares({movies}, list));
    ASSERT_NE(node_at(list, movies / "Alpha.mp4"), nullptr);
    // Changes before the watcher has taken the share up would go unseen.
    ASSERT_TRUE(server_->wait_for_line(taken_up + " resource_id=" + std::to_string(id))) << server_->out();

    mh::Client headset = connect_headset("auto-refresh", mh::SessionTag{});
    ASSERT_TRUE(await_list(headset, [&](const mh::ResourceList& l) { return folder_at(l, movies) != nullptr; }));
    write_file(movies / "Season 2" / "Beta.mkv", distinct_bytes(5000, 2));
    ASSERT_TRUE(await_list(
        headset, [&](const mh::ResourceList& l) { return node_at(l, movies / "Season 2" / "Beta.mkv") != nullptr; },
        &list, 60s));
    EXPECT_NE(node_at(list, movies / "Alpha.mp4"), nullptr);
    EXPECT_TRUE(server_->wait_for_line("automatic refresh resource_id=" + std::to_string(id) +
                                       " target=" + movies.string() + " reason=" + reason))
        << server_->out();
    shut_down();
  }
};

TEST_F(AutoRefreshProcess, AFileDroppedIntoASharedFolderReachesHeadsetsWithoutARefreshCall) {
  expect_new_video_listed({}, "shared folder is watched for changes", "files changed");
}

TEST_F(AutoRefreshProcess, WithNotificationsOffTheFolderIsPolled) {
  expect_new_video_listed({{"NAS_AUTO_REFRESH", "poll"}, {"NAS_AUTO_REFRESH_POLL_SECONDS", "1"}},
                          "shared folder is checked every 1 s: NAS_AUTO_REFRESH=poll", "tree stamp changed");
}

TEST_F(AutoRefreshProcess, AutoRefreshOffLeavesTheListAsItWas) {
  const fs::path movies = shared() / "Movies";
  write_file(movies / "Alpha.mp4", distinct_bytes(4000, 1));
  launch({{"NAS_AUTO_REFRESH", "0"}});
  ASSERT_NE(share(movies), 0u);
  mh::ResourceList list;
  ASSERT_TRUE(await_shares({movies}, list));
  mh::Client headset = connect_headset("no-auto-refresh", mh::SessionTag{});
  ASSERT_TRUE(await_list(headset, [&](const mh::ResourceList& l) { return folder_at(l, movies) != nullptr; }));
  write_file(movies / "Beta.mkv", distinct_bytes(5000, 2));
  // Longer than the quiet period and a scan pass together.
  const Received received = collect_for(headset, 12s);
  EXPECT_EQ(received.lists, 0) << received.log;
  EXPECT_NE(server_->out().find("automatic refresh of shared folders is off (NAS_AUTO_REFRESH=0)"), std::string::npos);
  EXPECT_EQ(server_->out().find("automatic refresh resource_id"), std::string::npos);
  shut_down();
}

}  // namespace
}  // namespace tamsel_test
