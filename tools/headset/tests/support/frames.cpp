// Server-side byte builders for the tests (see frames.h).
#include "support/frames.h"

#include <zlib.h>

#include <stdexcept>

namespace morvane_headset::test {

Wire& Wire::u8(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

Wire& Wire::u32(std::uint32_t v) {
  // The lowest byte goes first: 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

Wire& Wire::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

// A string is a u64 byte count followed by its bytes with no terminator; an empty string is eight
// zero bytes.
Wire& Wire::str(std::string_view text) {
  u64(text.size());
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}

Wire& Wire::raw(const Bytes& data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // pending holds the high nibble, or -1 when none is waiting; the next digit completes the byte.
  int pending = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Lowercase and uppercase letters both give 10 to 15, so "3F" and "3f" both yield 0x3f.
    const int digit = c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
    if (pending < 0) {
      pending = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + digit));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High nibble first, in lowercase, so to_hex(from_hex("AB")) gives "ab".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes plain_frame(const Bytes& payload) {
  // A plain frame is the code, the payload length as i32, then the payload.
  return Wire().u32(kPlainFrameCode).i32(static_cast<std::int32_t>(payload.size())).raw(payload);
}

Bytes compressed_frame(const Bytes& payload, std::int64_t declared) {
  uLongf length = ::compressBound(static_cast<uLong>(payload.size()));
  Bytes zlib(length);
  // Compresses at level 1. compressBound sizes the buffer for the worst case, and compress2 writes
  // back the real length, which then trims the buffer.
  if (::compress2(zlib.data(), &length, payload.data(), static_cast<uLong>(payload.size()), 1) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  zlib.resize(length);
  // The frame is the code, the declared uncompressed length, the compressed length, then the zlib
  // stream; a non-negative declared value lets a test make the first length disagree with the
  // data.
  const auto payload_length =
      static_cast<std::int32_t>(declared >= 0 ? declared : static_cast<std::int64_t>(payload.size()));
  return Wire().u32(kCompressedFrameCode).i32(payload_length).i32(static_cast<std::int32_t>(zlib.size())).raw(zlib);
}

Bytes chunk_frame(std::int64_t handle, std::int64_t offset, const Bytes& data) {
  // The chunk is a plain frame whose payload is code, version, handle, offset, data length and
  // data; empty data gives a zero-length chunk.
  return plain_frame(Wire()
                         .u32(kVideoDataCode)
                         .i32(kVersion)
                         .i64(handle)
                         .i64(offset)
                         .i32(static_cast<std::int32_t>(data.size()))
                         .raw(data));
}

Bytes banned_frame() { return plain_frame(Wire().u32(kBannedCode).i32(kVersion)); }

Bytes resource_list_payload(const std::vector<std::vector<TestNode>>& folders, const std::vector<std::string>& urls,
                            const std::vector<TestMediaServer>& servers) {
  Wire out;
  out.u32(kResourceListCode).i32(kVersion);
  out.i32(static_cast<std::int32_t>(folders.size()))
      .i32(static_cast<std::int32_t>(urls.size()))
      .i32(static_cast<std::int32_t>(servers.size()));
  for (const auto& nodes : folders) {
    out.i32(static_cast<std::int32_t>(nodes.size()));
    for (const TestNode& node : nodes) {
      // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path becomes
      // the name.
      const std::string name = node.path.substr(node.path.find_last_of('/') + 1);
      const auto dot = name.find_last_of('.');
      // Directories and names without a dot get an empty extension; "clip.mp4" gives "mp4".
      const std::string ext = dot == std::string::npos || node.is_dir ? "" : name.substr(dot + 1);
      out.i32(node.id).str(node.path).str(name).str(ext);
      out.i64(node.id * 10 + 1).i64(node.id * 10 + 2).i64(node.id * 10 + 3);
      out.i64(node.size).i32(node.is_dir ? 1 : 0).i32(node.parent_id);
      // The child count is written as u64, while the other counts are i32.
      out.u64(node.children.size());
      for (std::int32_t child : node.children) out.i32(child);
    }
  }
  for (const std::string& url : urls) out.str(url);
  for (const TestMediaServer& s : servers) {
    out.i32(s.protocol).str(s.text1).str(s.text2).str(s.text3).i32(s.port).str(s.text4).str(s.text5);
  }
  return out.bytes();
}

Bytes file_pattern(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) {
    // For i = 1 the byte is 131; for i = 256, 256*131 has low byte 0, and the XOR with i >> 8
    // makes it 1.
    data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 8) ^ (i >> 16) ^ (i >> 24));
  }
  return data;
}

}  // namespace morvane_headset::test
