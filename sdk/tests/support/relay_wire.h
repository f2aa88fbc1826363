// The relay's side of the wire, written out by hand for the tests: frames
// and the unwrapping of what the server sends to a relay.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "net/protocol.h"

namespace morvane::testing {

using Bytes = std::vector<uint8_t>;

inline void PutU32(Bytes& b, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + 4);
}

inline Bytes Frame(uint32_t code, const Bytes& payload) {
  Bytes b;
  PutU32(b, code);
  PutU32(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline uint32_t CodeOf(const Bytes& frame) {
  uint32_t code = 0;
  std::memcpy(&code, frame.data(), 4);
  return code;
}

// The frame inside a datagram the server wrapped for a relay: XOR with the
// server's send key, then the three noise words dropped.
inline Bytes UnwrapFromServer(Bytes d) {
  for (size_t i = 0; i < d.size(); ++i) d[i] ^= kRelaySendKey[i % 8];
  const size_t n = d.size() - 12;
  const size_t split = n == 8 ? 8 : n / 2 + 4;
  Bytes frame(d.begin() + 4, d.begin() + 4 + static_cast<std::ptrdiff_t>(split));
  frame.insert(frame.end(), d.begin() + 8 + static_cast<std::ptrdiff_t>(split), d.end() - 4);
  return frame;
}

}  // namespace morvane::testing
