// Little-endian byte writer used by the encoders: appends to a vector it
// owns. Not thread-safe; one writer per message being built.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "morvane_headset/wire.h"

namespace morvane_headset::detail {

class ByteWriter {
 public:
  template <class T>
  requires std::is_integral_v<T>
  void put(T value) {
    using U = std::make_unsigned_t<T>;
    auto bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes_.push_back(static_cast<std::uint8_t>(bits & 0xffu));
      bits = static_cast<U>(bits >> 8);
    }
  }
  void u32(std::uint32_t value) { put(value); }
  void i32(std::int32_t value) { put(value); }
  void u64(std::uint64_t value) { put(value); }
  void i64(std::int64_t value) { put(value); }
  // A "str", cut to kMaxStringBytes.
  void str(std::string_view text) {
    const std::size_t length = std::min(text.size(), kMaxStringBytes);
    u64(length);
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  }
  void raw(ByteView data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

  Bytes& bytes() { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

}  // namespace morvane_headset::detail
