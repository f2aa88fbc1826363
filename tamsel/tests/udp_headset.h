// Helpers of the end-to-end UDP headset tests: a hand-driven UDP headset
// that sends any datagram it is told to and records everything the server
// sends back, and a second private network namespace joined to the test's
// own by a veth pair (the headset's side of a LAN).
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "headset_fixture.h"
#include "morvane_headset/udp_wire.h"
#include "morvane_headset/wire.h"

namespace tamsel_test {

inline constexpr std::uint16_t kUdpPort = 20331;

// Starts `args` (no shell, found on PATH) with `actions` (may be null); its
// pid, or -1.
pid_t spawn(std::vector<std::string> args, posix_spawn_file_actions_t* actions = nullptr);
// Runs `program` with `args` (no shell); true when it exits with 0.
bool run_command(std::vector<std::string> args);

// A UDP socket bound to `source` that speaks to the server's UDP port
// datagram by datagram. It decodes every datagram with the reference
// client's decoders, acknowledges the data segments of its own session
// (unless told not to), puts them in order and splits the server stream
// into responses.
class RawHeadset {
 public:
  explicit RawHeadset(const std::string& source = "10.77.0.2", const std::string& server = kHeadsetServer);
  ~RawHeadset();
  RawHeadset(const RawHeadset&) = delete;
  RawHeadset& operator=(const RawHeadset&) = delete;

  bool bound() const { return fd_ >= 0; }
  void send(const mh::Bytes& datagram);
  // The hello as segment `sequence` of the session `tag`.
  void hello(const std::string& guid, mh::SessionTag tag, std::int64_t sequence = 0);
  // Any hello bytes as segment 0, for the session `tag`.
  void hello_bytes(const mh::Bytes& hello, mh::SessionTag tag);
  // A request frame as the next segment of the client stream.
  void request(const mh::Bytes& frame) { send(mh::encode_client_data(next_++, frame)); }
  std::int64_t next_sequence() const { return next_; }
  void set_next_sequence(std::int64_t next) { next_ = next; }

  // Takes what arrives within `wait` (and whatever is queued); true when
  // something came.
  bool pump(std::chrono::milliseconds wait);
  // Pumps until `done` holds or `bound` passes.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds bound = kAnswerBound);

  bool acknowledge = true;
  // What came, by kind.
  std::map<std::int64_t, int> data_seen;  // sequences of this session's segments -> times
  int foreign_data = 0;                   // segments of another key or tag
  int keep_alives = 0;
  int closed_notices = 0;  // of this session
  int foreign_closed = 0;
  int probe_replies = 0;
  int announces = 0;
  std::vector<std::chrono::steady_clock::time_point> announce_times;
  std::set<std::int64_t> acknowledged;  // own sequences the server acknowledged
  int malformed = 0;
  std::string errors;  // what could not be decoded
  // Responses of the session's stream.
  int lists = 0;
  int banned = 0;
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::size_t>>> chunks;  // handle -> (offset, size)
  std::map<std::int64_t, std::string> played;  // handle -> the bytes of the chunks that continued the stream
  std::size_t datagrams = 0;

 private:
  void take(const mh::Bytes& datagram);
  void parse_stream();

  int fd_ = -1;
  std::string server_;
  mh::SessionTag tag_{};
  std::int64_t next_ = 0;
  std::int64_t expected_ = 0;
  std::vector<std::int64_t> acks_;
  std::map<std::int64_t, mh::Bytes> held_;
  mh::Bytes stream_;
};

// A private network namespace held by a child process (`unshare --net
// sleep`); the destructor ends that child and with it the namespace and
// whatever interfaces it held.
class LabNamespace {
 public:
  LabNamespace();
  ~LabNamespace();
  LabNamespace(const LabNamespace&) = delete;
  LabNamespace& operator=(const LabNamespace&) = delete;

  // Empty when the namespace exists, else what failed.
  const std::string& failure() const { return failure_; }
  // "/proc/<holder>/ns/net"
  std::string path() const;
  int holder() const { return pid_; }

  // Runs a program inside the namespace (nsenter); true when it exits with 0.
  bool run(std::vector<std::string> args) const;
  // Moves the calling thread into the namespace.
  bool enter() const;
  // Runs `work` on a thread that entered the namespace and returns its
  // result: sockets (and threads) it makes stay there.
  template <class Work>
  auto inside(Work work) const -> decltype(work()) {
    decltype(work()) result{};
    std::thread thread([&] {
      if (enter()) result = work();
    });
    thread.join();
    return result;
  }

 private:
  int pid_ = -1;
  std::string failure_;
};

// A network namespace of the headset's own, joined to the caller's by a veth
// pair: nas0 (10.88.0.1/24) in the caller's namespace, hs0 (10.88.0.2/24) in
// the new one.
class HeadsetNamespace {
 public:
  HeadsetNamespace();

  // Empty when the namespace and the pair are up, else what failed.
  const std::string& failure() const { return failure_; }

  // Runs `work` on a thread that entered the headset's namespace: sockets
  // it opens stay there.
  template <class Work>
  auto inside(Work work) -> decltype(work()) {
    return space_.inside(std::move(work));
  }
  // Random loss of `permille` of the packets in both directions (nftables
  // in the headset's namespace); 0 removes it.
  bool loss(int permille);

 private:
  LabNamespace space_;
  std::string failure_;
  bool lossy_ = false;
};

}  // namespace tamsel_test
