#include "app_core/siphash.h"

#include <bit>
#include <cstddef>

namespace app_core {
namespace {

// Up to 8 bytes as a little-endian number.
std::uint64_t load_le64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t word, int compression_rounds) {
    v3 ^= word;
    for (int i = 0; i < compression_rounds; ++i) round();
    v0 ^= word;
  }
};

// SipHash-c-d: `c` rounds per 8-byte word, `d` rounds at finalisation.
std::uint64_t siphash(int c, int d, const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> data) {
  const std::uint64_t k0 = load_le64(std::span(key).first(8));
  const std::uint64_t k1 = load_le64(std::span(key).last(8));
  // The initialisation constants spell "somepseudorandomlygeneratedbytes".
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le64(data.subspan(at, 8)), c);
  // The last word holds the remaining bytes and, in its top byte, the
  // message length modulo 256.
  const std::uint64_t last = load_le64(data.subspan(whole)) | (std::uint64_t{data.size()} << 56);
  s.absorb(last, c);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::array<std::uint8_t, 16> key, std::span<const std::uint8_t> data) {
  return siphash(1, 3, key, data);
}

std::uint64_t siphash24(std::array<std::uint8_t, 16> key, std::span<const std::uint8_t> data) {
  return siphash(2, 4, key, data);
}

}  // namespace app_core
