// Server-side byte builders for the tests: what a server would put on the
// wire, written out field by field and independent of the library's
// encoders and decoders, so a test compares the library against the
// protocol rather than against itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_headset::test {

using Bytes = std::vector<std::uint8_t>;

// Wire values as the protocol defines them.
inline constexpr std::uint32_t kPlainFrameCode = 0x056ee617;
inline constexpr std::uint32_t kCompressedFrameCode = 0x95b396db;
inline constexpr std::uint32_t kClientFrameCode = 0x0759e6aa;
inline constexpr std::uint32_t kHelloCode = 0xd43785b1;
inline constexpr std::uint32_t kResourceListCode = 0x4f7152bd;
inline constexpr std::uint32_t kVideoDataCode = 0x17df5270;
inline constexpr std::uint32_t kBannedCode = 0xf5b104ab;
inline constexpr std::int32_t kVersion = 0x00100001;
inline constexpr std::uint32_t kOpenVideoCode = 0xe185611e;
inline constexpr std::uint32_t kSeekVideoCode = 0xf9829890;
inline constexpr std::uint32_t kCloseVideoCode = 0x24c9e3d7;

// Little-endian appender.
class Wire {
 public:
  Wire& u8(std::uint8_t v);
  Wire& u32(std::uint32_t v);
  Wire& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  Wire& u64(std::uint64_t v);
  Wire& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  Wire& str(std::string_view text);
  Wire& raw(const Bytes& data);
  const Bytes& bytes() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Bytes from a hex string; spaces are ignored.
Bytes from_hex(std::string_view hex);
std::string to_hex(const Bytes& bytes);

Bytes plain_frame(const Bytes& payload);
// zlib stream of the payload, framed; `declared` overrides the declared
// uncompressed length when non-negative.
Bytes compressed_frame(const Bytes& payload, std::int64_t declared = -1);
Bytes chunk_frame(std::int64_t handle, std::int64_t offset, const Bytes& data);
Bytes banned_frame();

// A node record as a listing block carries it.
struct TestNode {
  std::int32_t id;
  std::string path;
  std::int64_t size;
  bool is_dir;
  std::int32_t parent_id;
  std::vector<std::int32_t> children;
};
struct TestMediaServer {
  std::int32_t protocol;
  std::string text1, text2, text3;
  std::int32_t port;
  std::string text4, text5;
};
// Name is the last path component, ext the part after its last dot; the
// three times are id*10+1, id*10+2, id*10+3 (atime, ctime, mtime).
Bytes resource_list_payload(const std::vector<std::vector<TestNode>>& folders, const std::vector<std::string>& urls,
                            const std::vector<TestMediaServer>& servers);

// Deterministic file contents: byte i is a mix of i's bytes, so a shifted or
// repeated range never matches the original.
Bytes file_pattern(std::size_t size);

}  // namespace morvane_headset::test
