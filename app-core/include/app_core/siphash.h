// SipHash (Aumasson and Bernstein), the 64-bit output form: a keyed hash of
// a byte string. SipHash-1-3 names the thumbnail cache files; SipHash-2-4 is
// the published reference form and is kept so the shared core can be
// checked against its official vectors.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace app_core {

// The key is the 128-bit key as 16 bytes, read as two little-endian 64-bit
// words k0 (bytes 0-7) and k1 (bytes 8-15).
std::uint64_t siphash13(std::array<std::uint8_t, 16> key, std::span<const std::uint8_t> data);
std::uint64_t siphash24(std::array<std::uint8_t, 16> key, std::span<const std::uint8_t> data);

}  // namespace app_core
