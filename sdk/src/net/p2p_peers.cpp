/*
 * Tracks headsets reaching the server over UDP and times the handshake replies. Peers come from
 * OnPeerAddress or OnHandshake. DueReplies builds each reply that is due and records accepts; the
 * caller reports each send through Sent, and Expire drops old entries. Guessers count wrong
 * passwords per host. Pointers from Find and FindOrCreate point into peers_ and go stale after any
 * insert or erase.
 */
#include "net/p2p_peers.h"

#include <algorithm>
#include <cstring>

namespace morvane {
namespace {

constexpr int64_t kReplyEveryUs = 50'000;
constexpr int64_t kReplyEveryFlaggedUs = 150'000;
constexpr int64_t kPeerLifetimeUs = 6'000'000;
constexpr int32_t kMaxFinalReplies = 4;
constexpr int64_t kAcceptMemoryUs = 60'000'000;
constexpr size_t kMaxRemembered = 256;

std::string IdText(const B16& id) {
  // Text of the id up to its first zero byte, at most 16 bytes, so bytes after that zero do not
  // make equal ids differ.
  return std::string(reinterpret_cast<const char*>(id.data()), strnlen(reinterpret_cast<const char*>(id.data()), 16));
}

}  // namespace

int64_t P2PPeers::Interval(const P2PPeer& p) { return p.state < 2 ? kReplyEveryUs : kReplyEveryFlaggedUs; }

// A lastReplyUs of 0 means due at once; otherwise the peer is due only strictly after the interval
// has passed.
bool P2PPeers::Due(const P2PPeer& p, int64_t now) { return p.lastReplyUs == 0 || p.lastReplyUs + Interval(p) < now; }

P2PPeer* P2PPeers::Find(const SockAddr& addr) {
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const P2PPeer& p) { return SameEndpoint(p.addr, addr); });
  return it == peers_.end() ? nullptr : &*it;
}

P2PPeer* P2PPeers::FindOrCreate(const SockAddr& addr, int64_t now) {
  if (P2PPeer* p = Find(addr); p != nullptr) return p;
  // Returns null when the table is full; OnPeerAddress and OnHandshake then ignore the message.
  if (peers_.size() >= kMaxP2PPeers) return nullptr;
  P2PPeer p;
  p.addr = addr;
  p.createdUs = now;
  peers_.push_back(std::move(p));
  return &peers_.back();
}

P2PPeers::Guesser* P2PPeers::GuesserOf(const SockAddr& host) {
  auto it = std::find_if(guessers_.begin(), guessers_.end(), [&](const Guesser& g) { return SameHost(g.host, host); });
  return it == guessers_.end() ? nullptr : &*it;
}

bool P2PPeers::Silenced(const SockAddr& addr, int64_t now) const {
  return std::any_of(guessers_.begin(), guessers_.end(),
                     [&](const Guesser& g) { return SameHost(g.host, addr) && now < g.silentUntilUs; });
}

void P2PPeers::OnPeerAddress(const SockAddr& addr, int socket, int64_t now) {
  if (P2PPeer* p = FindOrCreate(addr, now); p != nullptr) p->socket = socket;
}

void P2PPeers::OnHandshake(const P2PHandshake& h, const SockAddr& from, int socket, const std::string& currentPassword,
                           int64_t now) {
  if (Silenced(from, now)) return;
  // A client sends its handshake again until it hears back: the same wrong
  // password again from the same endpoint is one guess, not another.
  const P2PPeer* known = Find(from);
  const bool repeated = known != nullptr && known->password == h.password;
  if (h.password != currentPassword && !repeated) {
    Guesser* g = GuesserOf(from);
    if (g == nullptr && guessers_.size() < kMaxRemembered) {
      guessers_.push_back(Guesser{from, 0, 0, now});
      g = &guessers_.back();
    }
    if (g != nullptr) {
      g->lastUs = now;
      // With kMaxWrongPasswords at 3, the fourth counted wrong password silences the host and
      // resets the count. A right password does not lower the count, and while guessers_ is full,
      // wrong guesses go uncounted.
      if (++g->wrong > kMaxWrongPasswords) {
        g->silentUntilUs = now + kWrongPasswordSilenceUs;
        g->wrong = 0;
        // Peers are matched by host rather than endpoint, so every port of that host loses its
        // entry.
        std::erase_if(peers_, [&](const P2PPeer& p) { return SameHost(p.addr, from); });
        return;
      }
    }
  }
  P2PPeer* p = FindOrCreate(from, now);
  if (p == nullptr) return;
  p->password = h.password;
  p->socket = socket;
  p->requestedId = h.serverId;
  // The state only rises. A rise clears lastReplyUs so that the next pass answers, e.g. a state 1
  // peer that now sets its flag becomes state 2 and is answered at once.
  const int32_t state = std::max(p->state, h.flag != 0 ? 2 : 1);
  if (state > p->state) p->lastReplyUs = 0;
  p->state = state;
}

std::vector<P2PReply> P2PPeers::DueReplies(const P2PContext& c, int64_t now) {
  std::vector<P2PReply> out;
  for (P2PPeer& p : peers_) {
    if (p.socket == -1 || !Due(p, now) || Silenced(p.addr, now)) continue;
    int32_t result = kP2PAccepted;
    // The first failing check decides the result: remote access off, then a different server id,
    // then the password. An empty password never passes.
    if (!c.remoteEnabled) {
      result = kP2PRemoteDisabled;
    } else if (IdText(p.requestedId) != IdText(c.serverId)) {
      result = kP2PServerIdDiffers;
    } else if (p.password.empty() || p.password != c.password) {
      result = kP2PPasswordWrong;
    }
    // Only peers that sent a handshake are remembered as accepted, not those known from a relay
    // alone.
    if (result == kP2PAccepted && p.state > 0) {
      auto a = std::find_if(accepted_.begin(), accepted_.end(),
                            [&](const Accept& x) { return SameEndpoint(x.addr, p.addr); });
      if (a != accepted_.end()) {
        a->atUs = now;
      } else if (accepted_.size() < kMaxRemembered) {
        accepted_.push_back(Accept{p.addr, now});
      }
    }
    out.push_back({p.socket, p.addr, BuildP2PHandshakeReply(c.serverId, p.state, result, c.serverName), p.state});
    p.lastReplyUs = now;
  }
  return out;
}

void P2PPeers::Sent(const SockAddr& to, int64_t now) {
  (void)now;
  P2PPeer* p = Find(to);
  if (p == nullptr || p->state != 2) return;
  // Only state 2 replies are counted; the fifth pushes replies past 4 and drops the peer.
  if (++p->replies > kMaxFinalReplies) {
    std::erase_if(peers_, [&](const P2PPeer& q) { return SameEndpoint(q.addr, to); });
  }
}

void P2PPeers::Expire(int64_t now) {
  // Age counts from creation, so a peer still handshaking is dropped 6 s after it first appeared.
  std::erase_if(peers_, [&](const P2PPeer& p) { return now - p.createdUs > kPeerLifetimeUs; });
  std::erase_if(guessers_,
                [&](const Guesser& g) { return now >= g.silentUntilUs && now - g.lastUs > kWrongPasswordSilenceUs; });
  std::erase_if(accepted_, [&](const Accept& a) { return now - a.atUs > kAcceptMemoryUs; });
}

int64_t P2PPeers::NextDueIn(int64_t now) const {
  int64_t next = -1;
  for (const P2PPeer& p : peers_) {
    if (p.socket == -1) continue;
    // The +1 matches Due's strict comparison: with the last reply at 1,000,000, now at 1,020,000
    // and a 50 ms interval, the result is 30,001.
    const int64_t in = Due(p, now) ? 0 : p.lastReplyUs + Interval(p) - now + 1;
    next = next < 0 ? in : std::min(next, in);
  }
  return next;
}

bool P2PPeers::Accepted(const SockAddr& addr, int64_t since) const {
  return std::any_of(accepted_.begin(), accepted_.end(),
                     [&](const Accept& a) { return SameEndpoint(a.addr, addr) && a.atUs >= since; });
}

}  // namespace morvane
