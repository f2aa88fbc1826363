// The relay simulator (see simulator.h).
//
// Design: one I/O thread owns every socket. Each pass it applies a pending
// TCP mode change, builds one poll set (a wake eventfd, the listeners while
// accepting, the UDP and probe sockets, every open link), waits at most
// 200 ms, and handles what is ready under the mutex. Script calls from other
// threads only queue TCP bytes or close requests (and wake the thread); UDP
// sends go straight out on the relay's socket, which is safe from any thread
// because the sockets live until the destructor has joined the thread.
// Event lines are handed to the sink outside the mutex.
#include "morvane_relay_sim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "morvane_headset/remote.h"
#include "net/protocol.h"

namespace morvane_relay_sim {

namespace {

using Clock = std::chrono::steady_clock;

// Normal listen backlog; the stall mode instead opens its listener with a backlog of 0.
constexpr int kListenBacklog = 64;
// Upper bound on one poll wait, so each pass repeats at least this often even when nothing calls
// wake().
constexpr int kPollMs = 200;
// Size of the stack buffers in read_link and read_udp; recvfrom discards whatever part of a longer
// datagram does not fit.
constexpr std::size_t kReceiveBytes = 65536;
// Caps how many datagrams one socket may yield per pass, so a flooded port cannot keep the loop
// from reaching the other ready descriptors.
constexpr int kMaxDatagramsPerPass = 256;
// How often wait_for re-evaluates its predicate.
constexpr std::chrono::milliseconds kWaitStep{20};
// How long set_tcp_mode waits for the I/O thread to confirm a change before returning anyway.
constexpr std::chrono::seconds kModeChangeBound{5};

// A sockaddr together with the length that to_sockaddr reported, ready for bind, connect and
// sendto.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address address_of(const Endpoint& endpoint) {
  Address out;
  out.length = morvane_headset::to_sockaddr(endpoint, out.storage);
  return out;
}

// Resets the descriptor to -1, so a second call does nothing; the destructors and apply_tcp_mode
// rely on this to close the same field repeatedly.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A bound socket of `type` on `endpoint`; -1 and errno on failure.
int bound_socket(const Endpoint& endpoint, int type) {
  const Address address = address_of(endpoint);
  // The family comes from the converted address, so one helper serves IPv4 and IPv6; the socket is
  // non-blocking because only the poll loop may wait.
  const int fd = ::socket(address.storage.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Stream sockets only, so apply_tcp_mode can close a listener and bind the same port again
  // straight away.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 socket from also claiming the IPv4 port, so an IPv4 and an IPv6 relay address
  // can each bind the same port numbers.
  if (endpoint.ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, address.get(), address.length) != 0) {
    // errno is saved across close() because start() formats strerror(errno) into its failure
    // message.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Returns -1 whether bind or listen failed; on a listen failure the bound socket is closed first.
int listener(const Endpoint& endpoint, int backlog) {
  const int fd = bound_socket(endpoint, SOCK_STREAM);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const char* kind_name(UdpKind kind) {
  switch (kind) {
    case UdpKind::kRegister:
      return "register";
    case UdpKind::kKeepAlive:
      return "keep-alive";
    case UdpKind::kPortProbe:
      return "port probe";
    case UdpKind::kLookup:
      return "lookup";
    case UdpKind::kOther:
      break;
  }
  return "other";
}

// Ten characters plus the terminating NUL; for example, 0x32 becomes "0x00000032".
std::string code_text(std::uint32_t code) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", code);
  return text;
}

}  // namespace

// Tries IPv4 first, then IPv6. Host names match neither form and give nullopt, which start()
// reports as "not a numeric address".
std::optional<Endpoint> endpoint_of(const std::string& address, std::uint16_t port) {
  Endpoint out;
  out.port = port;
  if (::inet_pton(AF_INET, address.c_str(), out.address.data()) == 1) return out;
  out.ipv6 = true;
  if (::inet_pton(AF_INET6, address.c_str(), out.address.data()) == 1) return out;
  return std::nullopt;
}

// The sockets for one configured address: the TCP listener, the main UDP port, the probe ports
// and, in stall mode, the filler connection. The destructor closes every one of them.
struct RelaySimulator::Relay {
  Endpoint tcp;
  Endpoint udp;
  int listener_fd = -1;
  int filler_fd = -1;  // kStall: the connection that fills the backlog
  int udp_fd = -1;
  int probe_fds[kProbePorts] = {-1, -1, -1, -1, -1, -1};
  ~Relay() {
    close_fd(listener_fd);
    close_fd(filler_fd);
    close_fd(udp_fd);
    for (int& fd : probe_fds) close_fd(fd);
  }
};

// One accepted TCP connection. `in` holds received bytes not yet parsed into whole frames, and
// `out` holds bytes queued by send_tcp. When close_requested is set, run() closes the socket only
// once `out` has drained.
struct RelaySimulator::Link {
  int fd = -1;
  LinkRecord record;
  Bytes in;
  Bytes out;
  bool close_requested = false;
  ~Link() { close_fd(fd); }
};

RelaySimulator::RelaySimulator(SimConfig config) : config_(std::move(config)) {}

// Every socket for every address is opened before the I/O thread starts. On an early return the
// unique_ptr destroys the object; because thread_ is not yet joinable, the destructor only clears
// the relays built so far.
Result<std::unique_ptr<RelaySimulator>> RelaySimulator::start(SimConfig config) {
  std::unique_ptr<RelaySimulator> sim(new RelaySimulator(std::move(config)));
  if (sim->config_.addresses.empty()) return Status::failure("the relay simulator needs at least one address");
  for (const std::string& text : sim->config_.addresses) {
    auto relay = std::make_unique<Relay>();
    const std::optional<Endpoint> tcp = endpoint_of(text, sim->config_.tcp_port);
    if (!tcp) return Status::failure("not a numeric address: '" + text + "'");
    relay->tcp = *tcp;
    // The UDP socket uses the same address as TCP, with the configured UDP port.
    relay->udp = *tcp;
    relay->udp.port = sim->config_.udp_port;
    const auto failed = [&](const std::string& what) {
      return Status::failure("relay simulator cannot " + what + " on " + text + ": " + std::strerror(errno));
    };
    relay->listener_fd = listener(relay->tcp, kListenBacklog);
    if (relay->listener_fd < 0) return failed("listen on TCP port " + std::to_string(relay->tcp.port));
    relay->udp_fd = bound_socket(relay->udp, SOCK_DGRAM);
    if (relay->udp_fd < 0) return failed("bind UDP port " + std::to_string(relay->udp.port));
    // Probe ports are consecutive: probe_base, probe_base + 1, and so on, one per probe_fds slot.
    for (int i = 0; i < kProbePorts; ++i) {
      Endpoint probe = relay->udp;
      probe.port = static_cast<std::uint16_t>(sim->config_.probe_base + i);
      relay->probe_fds[i] = bound_socket(probe, SOCK_DGRAM);
      if (relay->probe_fds[i] < 0) return failed("bind probe port " + std::to_string(probe.port));
    }
    sim->relays_.push_back(std::move(relay));
  }
  sim->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sim->wake_fd_ < 0) return Status::failure(std::string("eventfd failed: ") + std::strerror(errno));
  // The thread holds a raw pointer; this is sound because the destructor joins the thread before
  // any member is destroyed.
  sim->thread_ = std::thread([raw = sim.get()] { raw->run(); });
  return sim;
}

// stop_ is set under the lock so run() sees it at the start of its next pass. wake() cuts the
// current poll short, and the sockets close only after join, so the I/O thread never touches a
// closed descriptor.
RelaySimulator::~RelaySimulator() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  links_.clear();
  relays_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Endpoint RelaySimulator::udp_endpoint(std::size_t relay) const { return relays_.at(relay)->udp; }

// Adding 1 to the eventfd counter makes it readable and ends the I/O thread's poll. Writes from
// several threads accumulate, and run() clears them with a single read.
void RelaySimulator::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// ---- Policy -------------------------------------------------------------------

void RelaySimulator::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  config_.silent = silent;
}

void RelaySimulator::set_assign_ids(bool on) {
  std::lock_guard lock(mutex_);
  config_.assign_ids = on;
}

void RelaySimulator::set_confirm_ids(bool on) {
  std::lock_guard lock(mutex_);
  config_.confirm_ids = on;
}

void RelaySimulator::set_assign_id(std::string id) {
  std::lock_guard lock(mutex_);
  config_.assign_id = std::move(id);
}

// Blocks the caller until run() has applied the mode, or until stop or the time bound. wait_for
// releases mutex_ while it waits, which lets the I/O thread take the lock to apply the mode; on
// timeout it returns without reporting failure.
void RelaySimulator::set_tcp_mode(TcpMode mode) {
  std::unique_lock lock(mutex_);
  mode_ = mode;
  wake();
  mode_applied_.wait_for(lock, kModeChangeBound, [&] { return applied_mode_ == mode_ || stop_; });
}

// Stored under upper(server_id), the key that public_address, send_to_server and answer_lookup
// also use, so IDs match regardless of case.
void RelaySimulator::set_public_address(const std::string& server_id, const Endpoint& address, std::size_t relay) {
  std::lock_guard lock(mutex_);
  known_[upper(server_id)] = Known{address, relay};
}

void RelaySimulator::set_event_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

// ---- Observation ----------------------------------------------------------------

std::vector<LinkRecord> RelaySimulator::links() const {
  // Returns copies of the records, so callers can read them without holding the lock.
  std::lock_guard lock(mutex_);
  std::vector<LinkRecord> out;
  for (const auto& link : links_) out.push_back(link->record);
  return out;
}

std::vector<UdpRecord> RelaySimulator::datagrams() const {
  std::lock_guard lock(mutex_);
  return datagrams_;
}

std::optional<Endpoint> RelaySimulator::public_address(const std::string& server_id) const {
  std::lock_guard lock(mutex_);
  const auto it = known_.find(upper(server_id));
  if (it == known_.end()) return std::nullopt;
  return it->second.address;
}

std::vector<std::string> RelaySimulator::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Polls `done` every 20 ms without taking mutex_. The predicate is checked before the deadline, so
// a condition that becomes true exactly at the bound still returns true; with a 50 ms bound,
// checks happen at roughly 0, 20, 40 and 60 ms.
bool RelaySimulator::wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound) const {
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWaitStep);
  }
}

// ---- Script ---------------------------------------------------------------------

bool RelaySimulator::send_tcp(int link, Bytes bytes) {
  // Returns false for an unknown link, a closed link or one with a pending close. The bytes only
  // join `out`; flush_link writes them once poll reports POLLOUT.
  std::lock_guard lock(mutex_);
  for (auto& candidate : links_) {
    if (candidate->record.id != link) continue;
    if (!candidate->record.open || candidate->close_requested) return false;
    candidate->out.insert(candidate->out.end(), bytes.begin(), bytes.end());
    // The first four bytes are read little-endian for the log line; for example, bytes 37 f8 9e 32
    // are logged as code 0x329ef837.
    event("tcp link " + std::to_string(link) + ": sending " + std::to_string(bytes.size()) + " bytes" +
          (bytes.size() >= 4
               ? " (code " +
                     code_text(static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24)) +
                     ")"
               : ""));
    wake();
    return true;
  }
  return false;
}

// Only marks the link; run() closes the socket after any queued bytes have been sent. A link that
// is already closed returns false.
bool RelaySimulator::close_link(int link) {
  std::lock_guard lock(mutex_);
  for (auto& candidate : links_) {
    if (candidate->record.id != link || !candidate->record.open) continue;
    candidate->close_requested = true;
    wake();
    return true;
  }
  return false;
}

// Sends without holding mutex_, directly on the relay's UDP socket or the chosen probe socket. An
// out-of-range relay or probe index returns false before anything is sent. Wrapped datagrams use
// server_receive_key.
bool RelaySimulator::send_udp(const Endpoint& to, ByteView frame, bool wrap, std::size_t relay,
                              std::optional<int> probe_index) {
  if (relay >= relays_.size()) return false;
  if (probe_index && (*probe_index < 0 || *probe_index >= kProbePorts)) return false;
  const int fd = probe_index ? relays_[relay]->probe_fds[*probe_index] : relays_[relay]->udp_fd;
  const Bytes datagram = wrap ? wrap_datagram(frame, server_receive_key()) : Bytes(frame.begin(), frame.end());
  const bool sent = send_from(fd, to, datagram);
  {
    std::lock_guard lock(mutex_);
    event("udp to " + to.text() + ": " + std::to_string(datagram.size()) + " bytes" + (wrap ? " wrapped" : "") +
          (sent ? "" : " (send failed)"));
  }
  deliver_events();
  return sent;
}

// The Known entry is copied under the lock and the send happens after the lock is released,
// because send_udp takes mutex_ itself. It returns false when the ID is unknown.
bool RelaySimulator::send_to_server(const std::string& server_id, ByteView frame, bool wrap) {
  std::optional<Known> known;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = known_.find(upper(server_id)); it != known_.end()) known = it->second;
  }
  return known && send_udp(known->address, frame, wrap, known->relay);
}

// Retries only on EINTR. Any other error, including EAGAIN on a full socket buffer, drops the
// datagram and returns false.
bool RelaySimulator::send_from(int fd, const Endpoint& to, ByteView datagram) {
  const Address address = address_of(to);
  for (;;) {
    const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, address.get(), address.length);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Callers must already hold mutex_; the line reaches the sink at the next deliver_events.
void RelaySimulator::event(std::string line) { events_.push_back(std::move(line)); }

// events_delivered_ counts the lines already handed on. Without a sink, the lines are still
// counted as delivered, so a sink set later receives only newer lines. The sink is copied so it
// runs outside the lock and may call back into the simulator.
void RelaySimulator::deliver_events() {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mutex_);
    if (!sink_) {
      events_delivered_ = events_.size();
      return;
    }
    lines.assign(events_.begin() + static_cast<std::ptrdiff_t>(events_delivered_), events_.end());
    events_delivered_ = events_.size();
    sink = sink_;
  }
  for (const std::string& line : lines) sink(line);
}

// ---- The I/O thread ---------------------------------------------------------------

void RelaySimulator::apply_tcp_mode() {
  for (auto& relay : relays_) {
    close_fd(relay->filler_fd);
    switch (mode_) {
      case TcpMode::kAccept:
      case TcpMode::kIgnore:
        // Leaving stall replaces the backlog-0 listener with a normal one. Leaving refuse finds
        // listener_fd at -1 and reopens it. If listener() fails, the field stays -1 and no
        // listener is polled.
        if (applied_mode_ == TcpMode::kStall) close_fd(relay->listener_fd);
        if (relay->listener_fd < 0) relay->listener_fd = listener(relay->tcp, kListenBacklog);
        break;
      // The listener is reopened with backlog 0, and the filler's non-blocking connect to it takes
      // the queue, as the filler_fd field comment says. run() polls listeners only in kAccept, so
      // that connection is never accepted.
      case TcpMode::kStall: {
        close_fd(relay->listener_fd);
        relay->listener_fd = listener(relay->tcp, 0);
        const Address address = address_of(relay->tcp);
        relay->filler_fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (relay->filler_fd >= 0) ::connect(relay->filler_fd, address.get(), address.length);
        break;
      }
      // With no socket listening on the port, connection attempts are refused by the kernel.
      case TcpMode::kRefuse:
        close_fd(relay->listener_fd);
        break;
    }
  }
  // Indexed by the enum's value, which relies on TcpMode being accept, ignore, stall, refuse in
  // that order from 0.
  static constexpr const char* kNames[] = {"accept", "ignore", "stall", "refuse"};
  event(std::string("tcp mode: ") + kNames[static_cast<int>(mode_)]);
}

void RelaySimulator::run() {
  enum class Kind { kWake, kListener, kUdp, kProbe, kLink };
  // Slot describes the pollfd at the same position in fds. For probes, index is the offset added
  // to probe_base; for links, it is the link id.
  struct Slot {
    Kind kind;
    std::size_t relay;
    int index;  // probe port number, or link id
  };
  std::vector<pollfd> fds;
  std::vector<Slot> slots;
  for (;;) {
    fds.clear();
    slots.clear();
    {
      std::lock_guard lock(mutex_);
      // Stop is checked only here, once per pass; the destructor's wake() keeps that pass short.
      if (stop_) break;
      // Mode changes are applied only on this thread, which owns the sockets; notify_all then
      // releases set_tcp_mode.
      if (mode_ != applied_mode_) {
        apply_tcp_mode();
        applied_mode_ = mode_;
        mode_applied_.notify_all();
      }
      fds.push_back({wake_fd_, POLLIN, 0});
      slots.push_back({Kind::kWake, 0, 0});
      for (std::size_t r = 0; r < relays_.size(); ++r) {
        const Relay& relay = *relays_[r];
        // In ignore and stall, listeners are left out of the poll set, so connections stay queued
        // and are never accepted.
        if (mode_ == TcpMode::kAccept && relay.listener_fd >= 0) {
          fds.push_back({relay.listener_fd, POLLIN, 0});
          slots.push_back({Kind::kListener, r, 0});
        }
        fds.push_back({relay.udp_fd, POLLIN, 0});
        slots.push_back({Kind::kUdp, r, 0});
        for (int i = 0; i < kProbePorts; ++i) {
          fds.push_back({relay.probe_fds[i], POLLIN, 0});
          slots.push_back({Kind::kProbe, r, i});
        }
      }
      for (auto& link : links_) {
        if (link->fd < 0) continue;
        // A requested close takes effect only once `out` is empty. The Link stays in links_ with
        // open set to false, so links() still reports it.
        if (link->close_requested && link->out.empty()) {
          close_fd(link->fd);
          link->record.open = false;
          event("tcp link " + std::to_string(link->record.id) + ": closed by the relay");
          continue;
        }
        // POLLOUT is requested only while bytes are queued; a writable socket would otherwise end
        // every poll immediately.
        const short events = static_cast<short>(POLLIN | (link->out.empty() ? 0 : POLLOUT));
        fds.push_back({link->fd, events, 0});
        slots.push_back({Kind::kLink, link->record.relay, link->record.id});
      }
    }
    // Lines logged while building the set are handed to the sink before the thread blocks.
    deliver_events();
    const int ready = ::poll(fds.data(), fds.size(), kPollMs);
    // On a timeout or an interrupted poll, the next pass simply rebuilds the set.
    if (ready <= 0) continue;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const Slot& slot = slots[i];
      switch (slot.kind) {
        case Kind::kWake: {
          std::uint64_t count = 0;
          // Reading resets the eventfd counter to zero, so the wake descriptor is not ready again
          // on the next pass.
          [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
          break;
        }
        case Kind::kListener:
          accept_links(slot.relay);
          break;
        case Kind::kUdp:
          read_udp(slot.relay, fds[i].fd, config_.udp_port);
          break;
        case Kind::kProbe:
          read_udp(slot.relay, fds[i].fd, static_cast<std::uint16_t>(config_.probe_base + slot.index));
          break;
        case Kind::kLink:
          // Links are matched by id. The fd is rechecked after flush_link because a failed send
          // closes the socket.
          for (auto& link : links_) {
            if (link->record.id != slot.index || link->fd < 0) continue;
            if ((fds[i].revents & POLLOUT) != 0) flush_link(*link);
            if (link->fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_link(*link);
          }
          break;
      }
    }
  }
}

// Accepts until accept4 fails, normally with EAGAIN once the queue is empty. Link ids come from
// next_link_ and are never reused.
void RelaySimulator::accept_links(std::size_t relay) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(relays_[relay]->listener_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto link = std::make_unique<Link>();
    link->fd = fd;
    link->record.id = next_link_++;
    link->record.relay = relay;
    link->record.peer = morvane_headset::from_sockaddr(peer);
    event("tcp link " + std::to_string(link->record.id) + ": from " + link->record.peer.text() + " to " +
          relays_[relay]->tcp.text());
    links_.push_back(std::move(link));
  }
}

// Sends may be partial, so only the sent prefix is erased. EAGAIN or EINTR leaves the remainder
// for the next POLLOUT, while a zero return or any other error closes the link as closed by the
// server.
void RelaySimulator::flush_link(Link& link) {
  while (!link.out.empty()) {
    const ssize_t n = ::send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      link.out.erase(link.out.begin(), link.out.begin() + n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close_fd(link.fd);
    link.record.open = false;
    link.record.closed_by_server = true;
    event("tcp link " + std::to_string(link.record.id) + ": send failed, the server closed it");
    return;
  }
}

// Drains the socket until EAGAIN. A zero return (the peer's orderly shutdown) or any other error
// ends the link.
void RelaySimulator::read_link(Link& link) {
  std::uint8_t buffer[kReceiveBytes];
  for (;;) {
    const ssize_t n = ::recv(link.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      link.in.insert(link.in.end(), buffer, buffer + n);
      link.record.bytes_received += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    // Parses before closing, so frames that arrived complete before the shutdown are still
    // recorded.
    parse_link(link);
    close_fd(link.fd);
    link.record.open = false;
    link.record.closed_by_server = true;
    event("tcp link " + std::to_string(link.record.id) + ": closed by the server");
    return;
  }
  parse_link(link);
}

// Each frame is an 8-byte header (little-endian code, little-endian payload length) followed by
// the payload. For example, header 37 f8 9e 32 20 00 00 00 gives code 0x329ef837 and a 32-byte
// payload, 40 bytes in all. Whole frames are consumed through `at`, and a partial tail stays in
// `in` for the next read.
void RelaySimulator::parse_link(Link& link) {
  const std::string name = "tcp link " + std::to_string(link.record.id);
  std::size_t at = 0;
  while (link.in.size() - at >= 8) {
    const std::uint8_t* header = link.in.data() + at;
    const std::uint32_t code = static_cast<std::uint32_t>(header[0] | header[1] << 8 | header[2] << 16) |
                               static_cast<std::uint32_t>(header[3]) << 24;
    const std::uint32_t length = static_cast<std::uint32_t>(header[4] | header[5] << 8 | header[6] << 16) |
                                 static_cast<std::uint32_t>(header[7]) << 24;
    // An oversized length discards all buffered input and requests a close; run() closes the
    // socket on a later pass once `out` is empty.
    if (length > kMaxRelayFrameLength) {
      link.record.errors.push_back("frame " + code_text(code) + " declares " + std::to_string(length) + " bytes");
      event(name + ": " + link.record.errors.back() + "; closing");
      link.in.clear();
      link.close_requested = true;
      return;
    }
    // The frame is not complete yet; the loop waits for more bytes.
    if (link.in.size() - at < 8 + std::size_t{length}) break;
    TcpFrame frame{code, Bytes(header + 8, header + 8 + length)};
    at += 8 + std::size_t{length};
    const auto failed = [&](const std::string& error) {
      link.record.errors.push_back(error);
      event(name + ": " + error);
    };
    // A decode failure is added to errors, but the frame itself is still kept in frames below.
    if (code == morvane::g_iTcp_S2R_Announce) {
      Result<RelayAnnounce> announce = decode_relay_announce(frame.payload);
      if (announce) {
        event(name + ": announce of '" + announce->record.name + "' id '" + announce->record.server_id + "' relay " +
              announce->relay.text() + " (flag " + std::to_string(announce->family_flag) + ")");
        link.record.announces.push_back(std::move(announce).value());
      } else {
        failed(announce.error());
      }
    } else if (code == morvane::g_iTcp_S2R_ServerId) {
      Result<std::string> id = decode_server_id_report(frame.payload);
      if (id) {
        event(name + ": server ID '" + *id + "'");
        link.record.server_ids.push_back(*id);
      } else {
        failed(id.error());
      }
    } else {
      failed("unknown frame " + code_text(code) + " of " + std::to_string(length) + " bytes");
    }
    // Every complete frame is recorded here, including unknown codes and ones that failed to
    // decode.
    link.record.frames.push_back(std::move(frame));
  }
  link.in.erase(link.in.begin(), link.in.begin() + static_cast<std::ptrdiff_t>(at));
}

// Stops at the first recvfrom error, normally EAGAIN once the socket is drained. Datagrams beyond
// the per-pass cap stay queued, and the socket reports ready again on the next pass.
void RelaySimulator::read_udp(std::size_t relay, int fd, std::uint16_t port) {
  std::uint8_t buffer[kReceiveBytes];
  for (int i = 0; i < kMaxDatagramsPerPass; ++i) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    // The view points into the stack buffer; take_datagram copies it into record.raw before the
    // buffer is reused.
    take_datagram(relay, fd, port, morvane_headset::from_sockaddr(from), ByteView(buffer, static_cast<std::size_t>(n)));
  }
}

// On the main port, a plain lookup is tried first. Anything else is unwrapped with server_send_key
// and decoded. When unwrapping or decoding fails, the record keeps UdpRecord's default kind and
// the event states the reason.
void RelaySimulator::take_datagram(std::size_t relay, int fd, std::uint16_t port, const Endpoint& from,
                                   ByteView datagram) {
  UdpRecord record;
  record.relay = relay;
  record.local_port = port;
  record.from = from;
  record.raw.assign(datagram.begin(), datagram.end());
  record.at = Clock::now();
  const bool main_port = port == config_.udp_port;
  if (main_port) {
    if (Result<std::string> lookup = morvane_headset::decode_relay_lookup(datagram)) {
      record.kind = UdpKind::kLookup;
      record.lookup_id = *lookup;
      datagrams_.push_back(record);
      event("udp lookup of '" + *lookup + "' from " + from.text());
      if (!config_.silent) answer_lookup(relay, fd, from, *lookup);
      return;
    }
  }
  std::string detail = "not a relay datagram";
  if (std::optional<Bytes> frame = unwrap_datagram(datagram, server_send_key())) {
    Result<ServerMessage> message = decode_server_frame(*frame);
    if (message) {
      record.message = *message;
      // Any decoded message that is neither a Register nor a KeepAlive is classified as a port
      // probe.
      record.kind = std::holds_alternative<Register>(*message)    ? UdpKind::kRegister
                    : std::holds_alternative<KeepAlive>(*message) ? UdpKind::kKeepAlive
                                                                  : UdpKind::kPortProbe;
      detail = describe(*message);
    } else {
      detail = message.error();
    }
  }
  datagrams_.push_back(record);
  event("udp " + std::string(kind_name(record.kind)) + " from " + from.text() + " to port " + std::to_string(port) +
        ": " + detail);
  // Only the main port answers or updates known_; datagrams on probe ports are only recorded.
  if (!main_port || !record.message) return;
  if (const auto* reg = std::get_if<Register>(&*record.message)) {
    answer_register(relay, fd, from, *reg);
  } else if (const auto* alive = std::get_if<KeepAlive>(&*record.message)) {
    // A keep-alive with a valid ID moves the known address to the datagram's source, whether or
    // not silent is set.
    if (const std::string id = id_text(alive->server_id); valid_server_id(id)) known_[upper(id)] = Known{from, relay};
  }
}

// A valid ID is always stored; the register_ok reply is sent only when the simulator is not silent
// and confirm_ids is on. An invalid ID is answered with assign_id only when the simulator is not
// silent and assign_ids is on, and only then is the assigned ID stored under the sender's address.
void RelaySimulator::answer_register(std::size_t relay, int fd, const Endpoint& from, const Register& message) {
  const std::string id = id_text(message.server_id);
  if (valid_server_id(id)) {
    known_[upper(id)] = Known{from, relay};
    if (config_.silent || !config_.confirm_ids) return;
    send_from(fd, from, wrap_datagram(register_ok(message.uuid, message.server_id), server_receive_key()));
    event("udp to " + from.text() + ": register ok for '" + id + "'");
    return;
  }
  if (config_.silent || !config_.assign_ids) return;
  known_[upper(config_.assign_id)] = Known{from, relay};
  send_from(fd, from, wrap_datagram(assign_id(message.uuid, id_bytes(config_.assign_id)), server_receive_key()));
  event("udp to " + from.text() + ": assign id '" + config_.assign_id + "' to uuid " + hex(message.uuid));
}

// The answer goes out unwrapped from the socket the lookup arrived on. On a hit, the server is
// also sent the asker's address, wrapped. That goes from the UDP socket of the relay it registered
// through, or from this relay if the stored index is out of range.
void RelaySimulator::answer_lookup(std::size_t relay, int fd, const Endpoint& from, const std::string& id) {
  const auto it = known_.find(upper(id));
  if (it == known_.end()) {
    send_from(fd, from, morvane_headset::encode_lookup_not_found(id));
    event("udp to " + from.text() + ": '" + id + "' not found");
    return;
  }
  const Known& server = it->second;
  send_from(fd, from, morvane_headset::encode_lookup_found(id, server.address));
  const int server_fd = server.relay < relays_.size() ? relays_[server.relay]->udp_fd : relays_[relay]->udp_fd;
  send_from(server_fd, server.address, wrap_datagram(peer_address(from), server_receive_key()));
  event("udp to " + from.text() + ": '" + id + "' is at " + server.address.text() + "; peer address " + from.text() +
        " sent to it");
}

}  // namespace morvane_relay_sim
