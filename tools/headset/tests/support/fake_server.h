// A small headset server for the loopback tests: listens on 127.0.0.1 on a
// free port, answers each hello with a resource list (compressed for a
// tagged hello, plain for a legacy one) and streams one file the way the
// protocol describes (chunks in order inside a read-ahead window that the
// player moves; seeks reposition). Faults can be switched on to play a
// broken server.
//
// Threading: one thread accepts, one thread serves each connection. The
// requests it received are recorded under a mutex, including those still
// queued when the client went away. The destructor shuts
// every socket down and joins all threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"

namespace morvane_headset::test {

struct Faults {
  bool fail_open = false;                    // answer OpenVideo with the open-failure chunk
  bool banned = false;                       // send the banned notice instead of the list
  bool unknown_frame_first = false;          // a frame of an unknown response before the list
  bool swapped_list_frame = false;           // plain list to a tagged hello, compressed to a legacy one
  bool close_after_hello = false;            // close without sending anything
  std::optional<std::int64_t> corrupt_byte;  // file offset whose byte is sent flipped
  std::optional<std::int64_t> close_at;      // close the connection when the stream reaches this offset
  std::optional<std::int64_t> skip_at;       // jump one byte ahead when the stream reaches this offset
  bool stale_chunk_on_seek = false;          // one more chunk of the old stream after each seek
  bool data_past_end = false;                // a seek past the end still gets a chunk
};

struct ServerConfig {
  std::int32_t file_id = 7;
  Bytes file;
  std::size_t chunk_bytes = 256 * 1024;
  Faults faults;
};

// One request as the server read it.
struct Request {
  std::uint32_t code = 0;
  std::int64_t handle = 0;
  std::int32_t file_id_or_mode = 0;  // OpenVideo: file id; SeekVideo: mode
  std::int64_t position = 0;
  std::int64_t second = 0;
};

struct Hello {
  std::string guid;
  std::string name;
  bool tagged = false;
  std::int32_t tag = 0;
  std::uint32_t key = 0;
};

class FakeServer {
 public:
  explicit FakeServer(ServerConfig config);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits until every connection has ended (the client closed it and the
  // server read all it had sent); false if that takes longer than `patience`.
  bool wait_until_idle(std::chrono::milliseconds patience) const;
  // Complete once wait_until_idle() has returned true.
  std::vector<Request> requests() const;
  std::vector<Hello> hellos() const;
  // The resource list payload every connection gets.
  const Bytes& list_payload() const { return list_payload_; }

 private:
  void accept_loop();
  void serve(int fd);

  ServerConfig config_;
  Bytes list_payload_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::vector<std::thread> workers_;
  std::vector<int> connections_;
  std::vector<Request> requests_;
  std::vector<Hello> hellos_;
};

}  // namespace morvane_headset::test
