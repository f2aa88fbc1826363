/*
 * Helpers for testing a UDP protocol and for network namespaces. RawHeadset sends datagrams from a
 * bound non-blocking socket to the server's UDP port. pump and until read the replies, count them
 * by kind in public counters, acknowledge data sequences and reassemble in-order data into a byte
 * stream, which parse_stream cuts into frames and responses. LabNamespace keeps a sleeping process
 * inside a fresh network namespace made by unshare, so commands can join it through nsenter or
 * setns. HeadsetNamespace links that namespace to the current one with a veth pair and can add
 * random packet loss with nftables; commands are started by spawn and run_command, which search
 * PATH and inherit the environment.
 */
#include "udp_headset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

// posix_spawnp receives environ, so every child gets the test program's whole environment.
extern char** environ;

namespace tamsel_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Any colon selects IPv6; otherwise the text is parsed as IPv4. Returns false when inet_pton
// rejects the text, with family and port already set.
bool fill_address(const std::string& text, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
  out = {};
  if (text.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    length = sizeof *a;
    return inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  length = sizeof *a;
  return inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1;
}

// The ns/net link names the namespace as text, so two processes share a namespace exactly when
// these strings match; an error gives an empty string.
std::string namespace_of(const std::string& proc) {
  std::error_code error;
  return fs::read_symlink(proc + "/ns/net", error).string();
}

}  // namespace

// args is taken by value so argv can point into strings that stay alive until the call returns.
// posix_spawnp searches PATH for argv[0]. Returns -1 when the spawn fails.
pid_t spawn(std::vector<std::string> args, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool run_command(std::vector<std::string> args) {
  const pid_t pid = spawn(std::move(args));
  if (pid < 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // Only a normal exit with status 0 counts as success; death by a signal or a nonzero code gives
  // false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- RawHeadset --------------------------------------------------------------------------

RawHeadset::RawHeadset(const std::string& source, const std::string& server) : server_(server) {
  sockaddr_storage local{};
  socklen_t length = 0;
  // On any failure fd_ stays negative, and every later send and pump then does nothing.
  if (!fill_address(source, 0, local, length)) return;
  // The socket is non-blocking so pump's read loop can empty the queue and stop when recv fails.
  fd_ = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  // A 4 MiB receive buffer lets bursts of datagrams wait between pumps; the kernel may cap the
  // size requested.
  const int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawHeadset::~RawHeadset() {
  if (fd_ >= 0) close(fd_);
}

void RawHeadset::send(const mh::Bytes& datagram) {
  sockaddr_storage to{};
  socklen_t length = 0;
  // The server address is parsed on every send, and the destination port is always kUdpPort.
  if (fd_ < 0 || !fill_address(server_, kUdpPort, to, length)) return;
  // Lost sends (a full queue) are the same as lost datagrams for these tests.
  (void)sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), length);
}

// Resets the receive order so that expected_ restarts at 0. The next client sequence follows the
// one used here: sequence 5 makes next_ 6.
void RawHeadset::hello(const std::string& guid, mh::SessionTag tag, std::int64_t sequence) {
  tag_ = tag;
  send(mh::encode_client_data(sequence, mh::encode_hello(guid, "Quest 3", tag)));
  next_ = sequence + 1;
  expected_ = 0;
}

// Like hello, but with hello bytes built by the test, sent as client sequence 0.
void RawHeadset::hello_bytes(const mh::Bytes& hello, mh::SessionTag tag) {
  tag_ = tag;
  send(mh::encode_client_data(0, hello));
  next_ = 1;
  expected_ = 0;
}

bool RawHeadset::pump(std::chrono::milliseconds wait) {
  pollfd waiter{fd_, POLLIN, 0};
  // Returns false when nothing arrives within wait or the socket is unusable. Otherwise it reads
  // until recv fails, which on this non-blocking socket means the queue is empty.
  if (fd_ < 0 || poll(&waiter, 1, static_cast<int>(wait.count())) <= 0) return false;
  // 70000 bytes exceeds the largest UDP payload, so a datagram is never cut short.
  std::uint8_t buffer[70000];
  while (true) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) break;
    ++datagrams;
    take(mh::Bytes(buffer, buffer + n));
  }
  // Acknowledgements go out after the whole batch, split into messages of at most
  // kMaxAckSequences: if that limit were 64, 150 sequences would go out as 64, 64 and 22.
  if (!acks_.empty()) {
    for (std::size_t at = 0; at < acks_.size(); at += mh::kMaxAckSequences) {
      const std::size_t count = std::min(mh::kMaxAckSequences, acks_.size() - at);
      send(mh::encode_client_ack(std::span<const std::int64_t>(acks_).subspan(at, count)));
    }
    acks_.clear();
  }
  return true;
}

bool RawHeadset::until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // Each round waits at most 20 ms, so done is checked again at least that often.
    pump(20ms);
  }
  return true;
}

void RawHeadset::take(const mh::Bytes& bytes) {
  mh::Result<mh::ServerDatagram> decoded = mh::decode_server_datagram(bytes);
  if (!decoded) {
    ++malformed;
    errors += decoded.error() + "\n";
    return;
  }
  if (const auto* data = std::get_if<mh::ServerData>(&*decoded)) {
    // Data for another session's key or tag is counted and otherwise ignored.
    if (data->key != tag_.key || data->tag != tag_.tag) {
      ++foreign_data;
      return;
    }
    // data_seen counts every copy, so duplicates show up as counts above 1. Each copy is
    // acknowledged again while acknowledge is set.
    ++data_seen[data->sequence];
    if (acknowledge) acks_.push_back(data->sequence);
    // Sequences already moved into the stream are dropped. A later one is held until the gap
    // before it fills, and a duplicate not yet delivered replaces the held copy.
    if (data->sequence < expected_) return;
    held_[data->sequence] = mh::Bytes(data->bytes.begin(), data->bytes.end());
    // Moves the contiguous run starting at expected_. With 2 held and 0 arriving, 0 moves and the
    // missing 1 stops the loop; when 1 arrives, 1 and 2 move and expected_ becomes 3.
    while (true) {
      auto it = held_.find(expected_);
      if (it == held_.end()) break;
      stream_.insert(stream_.end(), it->second.begin(), it->second.end());
      held_.erase(it);
      ++expected_;
    }
    parse_stream();
  } else if (const auto* ack = std::get_if<mh::ServerAck>(&*decoded)) {
    // acknowledged is a set, so repeated acknowledgements of the same sequence count once.
    acknowledged.insert(ack->sequences.begin(), ack->sequences.end());
  } else if (std::holds_alternative<mh::KeepAlive>(*decoded)) {
    ++keep_alives;
  } else if (const auto* closed = std::get_if<mh::SessionClosed>(&*decoded)) {
    if (closed->key == tag_.key && closed->tag == tag_.tag) {
      ++closed_notices;
    } else {
      ++foreign_closed;
    }
  } else if (std::holds_alternative<mh::ProbeReply>(*decoded)) {
    ++probe_replies;
  } else if (std::holds_alternative<mh::ServerAnnounce>(*decoded)) {
    ++announces;
    // The time recorded is when pump read the datagram.
    announce_times.push_back(Clock::now());
  } else {
    ++malformed;
    errors += "a datagram of an unknown code\n";
  }
}

void RawHeadset::parse_stream() {
  // used counts the bytes of whole frames consumed in this call; they are erased all at once at
  // the end.
  std::size_t used = 0;
  while (true) {
    const mh::FrameSplit split = mh::split_server_frame(mh::ByteView(stream_).subspan(used));
    // A framing error discards the whole buffered stream and stops parsing.
    if (const auto* error = std::get_if<mh::FrameError>(&split)) {
      errors += "server stream: " + error->message + "\n";
      stream_.clear();
      return;
    }
    const auto* frame = std::get_if<mh::ServerFrame>(&split);
    // If the split gives neither a frame nor an error, the frame is incomplete, and its bytes wait
    // for more data.
    if (frame == nullptr) break;
    mh::Bytes payload(frame->body.begin(), frame->body.end());
    if (frame->compressed) {
      mh::Result<mh::Bytes> inflated = mh::inflate_payload(*frame);
      if (!inflated) {
        errors += "inflate: " + inflated.error() + "\n";
        // A failed inflate still consumes the frame and passes an empty payload on.
        payload.clear();
      } else {
        payload = std::move(inflated).value();
      }
    }
    // The frame counts as consumed before its response is decoded, so a response that fails to
    // decode is skipped, not retried.
    used += frame->frame_bytes;
    mh::Result<mh::Response> response = mh::decode_response(payload);
    if (!response) {
      errors += "response: " + response.error() + "\n";
      continue;
    }
    if (std::holds_alternative<mh::ResourceList>(*response)) ++lists;
    if (std::holds_alternative<mh::Banned>(*response)) ++banned;
    if (const auto* chunk = std::get_if<mh::VideoChunk>(&*response)) {
      // chunks records every chunk's offset and size, including repeats.
      chunks[chunk->handle].emplace_back(chunk->offset, chunk->data.size());
      std::string& bytes = played[chunk->handle];
      // played grows only by a chunk that starts at its current end. With 100 bytes held, a chunk
      // at offset 100 is appended; one at 50 or 200 is not.
      if (static_cast<std::size_t>(chunk->offset) == bytes.size()) bytes.append(chunk->data.begin(), chunk->data.end());
    }
  }
  stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(used));
}

// ---- LabNamespace ---------------------------------------------------------------------------

LabNamespace::LabNamespace() {
  // The test's own namespace is read first so the loop below can tell when the child has switched.
  const std::string own = namespace_of("/proc/thread-self");
  // unshare creates the namespace and runs sleep inside it. The sleeping process keeps the
  // namespace alive, and /proc/<pid>/ns/net refers to it.
  pid_ = spawn({"unshare", "--net", "sleep", "3600"});
  if (pid_ < 0) {
    failure_ = "cannot start unshare";
    return;
  }
  const std::string proc = "/proc/" + std::to_string(pid_);
  const auto deadline = Clock::now() + 10s;
  // Just after the spawn, the child may still be in the parent's namespace or its link may not be
  // readable yet, so the link is checked every 10 ms for up to 10 s.
  while (namespace_of(proc) == own || namespace_of(proc).empty()) {
    if (Clock::now() > deadline) {
      failure_ = "the namespace holder never entered a namespace of its own";
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A new network namespace starts with its loopback interface down.
  if (!run({"ip", "link", "set", "lo", "up"})) failure_ = "cannot bring loopback up";
}

LabNamespace::~LabNamespace() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string LabNamespace::path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

bool LabNamespace::run(std::vector<std::string> args) const {
  // Prefixes the command so it runs inside the namespace: {"ip","link"} becomes nsenter
  // --net=<path> -- ip link.
  args.insert(args.begin(), {"nsenter", "--net=" + path(), "--"});
  return run_command(std::move(args));
}

bool LabNamespace::enter() const {
  const int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves only the calling thread. The descriptor is no longer needed once the thread has
  // joined the namespace.
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// ---- HeadsetNamespace ----------------------------------------------------------------------

HeadsetNamespace::HeadsetNamespace() : failure_(space_.failure()) {
  // failure_ starts as the namespace's own failure, and nothing is set up when that is non-empty.
  if (!failure_.empty()) return;
  const std::string pid = std::to_string(space_.holder());
  // nas0 stays in this namespace and hs0 is moved into the holder's by its pid. Both ends get
  // addresses in one /24 with a broadcast address and are then brought up. && stops at the first
  // failing command and leaves the earlier steps in place.
  const bool ok = run_command({"ip", "link", "add", "nas0", "type", "veth", "peer", "name", "hs0", "netns", pid}) &&
                  run_command({"ip", "addr", "add", "10.88.0.1/24", "broadcast", "10.88.0.255", "dev", "nas0"}) &&
                  run_command({"ip", "link", "set", "nas0", "up"}) &&
                  space_.run({"ip", "addr", "add", "10.88.0.2/24", "broadcast", "10.88.0.255", "dev", "hs0"}) &&
                  space_.run({"ip", "link", "set", "hs0", "up"});
  if (!ok) failure_ = "cannot set up the veth pair nas0/hs0";
}

bool HeadsetNamespace::loss(int permille) {
  // Earlier loss rules are removed from both namespaces first, so each call replaces the rules
  // instead of adding to them; permille 0 or less only clears them.
  if (lossy_) {
    if (!space_.run({"nft", "delete", "table", "inet", "lab_loss"}) ||
        !run_command({"nft", "delete", "table", "inet", "lab_loss"})) {
      // If a delete fails, lossy_ stays true.
      return false;
    }
    lossy_ = false;
  }
  if (permille <= 0) return true;
  // Incoming packets only, on both ends of the pair: a sender never sees
  // its own datagram refused, as on a lossy radio link.
  const std::string limit = std::to_string(permille);
  // Builds the same table, chain and rule on either side, and run decides where each command
  // executes. numgen random mod 1000 < permille drops that share of packets: 50 drops about 5% of
  // incoming packets on that interface.
  const auto drop_incoming = [&](const std::string& interface, auto run) {
    return run({"nft", "add", "table", "inet", "lab_loss"}) &&
           run({"nft", "add", "chain", "inet", "lab_loss", "in",
                "{ type filter hook input priority 0 ; policy accept ; }"}) &&
           run({"nft", "add", "rule", "inet", "lab_loss", "in", "iifname", interface, "numgen", "random", "mod", "1000",
                "<", limit, "drop"});
  };
  // lossy_ becomes true only when both ends succeed; if hs0 fails, nas0 is not tried.
  lossy_ = drop_incoming("hs0", [this](std::vector<std::string> args) { return space_.run(std::move(args)); }) &&
           drop_incoming("nas0", [](std::vector<std::string> args) { return run_command(std::move(args)); });
  return lossy_;
}

}  // namespace tamsel_test
