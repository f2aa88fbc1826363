// State of the fake libmorvane_bridge.so (fake_bridge.cpp), shared with the
// tests. The tests reach the instance inside the loaded library through its
// exported fake_bridge_state(); the state lives exactly as long as the library
// stays mapped, and a fresh load starts from the defaults below.
//
// Plain data only (fixed arrays, no owning members), so a test can reset it
// with one assignment and nothing in it needs destruction at unload.
#pragma once

namespace fake_bridge {

using LogCallback = void (*)(int level, const char* message);

// How morvane_bridge_get_self_name answers.
enum class TextMode : int {
  kNormal,          // the size-query convention, correctly
  kSizeQueryFails,  // the size query returns 0
  kFillFails,       // the size query works, filling the buffer returns -1
  kNoTerminator,    // fills the whole buffer without a NUL
};

struct Device {
  char guid[32];
  char name[32];
  bool disconnected;
  bool banned;
};

struct State {
  // Steering, set by a test before the call it affects.
  bool init_result = true;
  bool remote_switch_works = true;  // false: enabling the remote link leaves it off, as for a rejected password
  bool password_allowed = true;
  bool supports_ipv6 = true;
  int add_result = 0;       // returned by both add functions
  char server_id[32] = "";  // empty: the getter fails
  TextMode self_name_mode = TextMode::kNormal;
  char guid_list[64] = "";  // raw bytes handed out by morvane_bridge_get_all_device_guid
  int guid_list_size = 0;   // bytes of guid_list in use; 0: the size query fails
  Device devices[4] = {};   // known to the name, disconnected and banned queries
  int device_count = 0;

  // The simulated SDK settings: written by the setters, read by the getters.
  char self_name[64] = "";
  char password[64] = "";
  char password_next[64] = "";  // see password_flips
  int password_flips = 0;       // size queries of the password still to be followed by a change
  bool remote_enabled = false;
  bool modifiable_from_vr = false;

  // Observations.
  LogCallback log_callback = nullptr;
  int init_calls = 0;    // updated atomically (std::atomic_ref)
  int uninit_calls = 0;  // updated atomically (std::atomic_ref)
  char init_self_name[64] = "";
  char init_password[64] = "";
  bool init_deletable = false;
  // Calls other than plain queries, in order, each "name" or "name(args)"
  // followed by a space.
  char journal[512] = "";

  // Answers of the scan status and link figures (absent in the sparse build).
  int scan_id = -1;  // the only id with a status; the query answers false for others
  int scan_state = 2;
  int scan_folders = 0;
  int scan_videos = 0;
  long long scan_micros = -1;
  long long scan_count = 0;
  bool stats_result = true;
  int tcp_headsets = 0;
  int udp_headsets = 0;
  unsigned long long video_bytes_sent = 0;
  unsigned long long scan_passes = 0;
};

}  // namespace fake_bridge

using FakeBridgeStateFn = fake_bridge::State*();
