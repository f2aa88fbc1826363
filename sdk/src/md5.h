// MD5 message digest (RFC 1321), used for cache file names, the server ID
// check value and the announce proofs. Not for security.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane {

using Md5Digest = std::array<uint8_t, 16>;

// Incremental digest; one object per message, not thread-safe.
class Md5 {
 public:
  Md5();
  void Update(const void* data, size_t length);
  // Pads, returns the digest; the object must not be updated afterwards.
  Md5Digest Final();

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t bitCount_ = 0;
  uint8_t buffer_[64] = {};
};

Md5Digest Md5Of(const void* data, size_t length);
// Lower-case hexadecimal text of a digest (32 characters).
std::string Md5Hex(const Md5Digest& digest);

}  // namespace morvane
