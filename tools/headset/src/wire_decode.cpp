// Decoding of what a server sends: the bounded reader, the frame splitter,
// zlib inflation of compressed frames and the response payloads other than
// the resource list (resource_list.cpp).
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "morvane_headset/wire.h"
#include "net/protocol.h"

namespace morvane_headset {

// ---- Reader -----------------------------------------------------------------

void Reader::fail(std::string_view what) {
  // Only the first failure is recorded, so a later read cannot overwrite it and the message names
  // the byte where decoding first went wrong.
  if (!ok()) return;
  error_ = std::string(what) + " at byte " + std::to_string(position_);
}

// Checks that count bytes remain but does not advance; each caller moves position_ itself after
// success. Once any read has failed, every later take fails too, so the reads after an error
// return empty or zero values.
bool Reader::take(std::size_t count, std::string_view what) {
  if (!ok()) return false;
  if (count > remaining()) {
    fail(std::string(what) + " needs " + std::to_string(count) + " bytes, " + std::to_string(remaining()) + " left,");
    return false;
  }
  return true;
}

template <class T>
T Reader::read_le() {
  if (!take(sizeof(T), "integer")) return T{};
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  // Assembles the value little-endian: byte i is widened to U before being shifted by 8*i, so even
  // the top byte of a 64-bit value shifts without overflow. For example, bytes 04 03 02 01 read as
  // u32 give 0x01020304.
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(static_cast<U>(bytes_[position_ + i]) << (8 * i));
  position_ += sizeof(T);
  // The bits are built in the unsigned type and only converted to T at the end, so a set top bit
  // gives a negative signed result.
  return static_cast<T>(bits);
}

std::uint32_t Reader::u32() { return read_le<std::uint32_t>(); }
std::int32_t Reader::i32() { return read_le<std::int32_t>(); }
std::uint64_t Reader::u64() { return read_le<std::uint64_t>(); }
std::int64_t Reader::i64() { return read_le<std::int64_t>(); }

// Reads a u64 length prefix, then that many bytes. When the prefix cannot be read, the reader's
// own error stands and an empty string is returned.
std::string Reader::str(std::size_t max_bytes) {
  const std::size_t start = position_;
  const std::uint64_t length = u64();
  if (!ok()) return {};
  if (length > max_bytes) {
    // Rewinds to the length prefix so the error names the byte where the string began. For
    // example, a 20-byte string against a limit of 16 reports "string of 20 bytes (limit 16) at
    // byte <start>".
    position_ = start;
    fail("string of " + std::to_string(length) + " bytes (limit " + std::to_string(max_bytes) + ")");
    return {};
  }
  // The cast cannot truncate, because length is already at most max_bytes. If fewer bytes remain,
  // bytes() fails and returns an empty view, so an empty string comes back with the error set.
  const ByteView text = bytes(static_cast<std::size_t>(length));
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

ByteView Reader::bytes(std::size_t count) {
  if (!take(count, "byte run")) return {};
  // The view points into bytes_ rather than holding a copy, so it stays usable only while the
  // buffer the reader was built on does.
  const ByteView view = bytes_.subspan(position_, count);
  position_ += count;
  return view;
}

// ---- Frames -----------------------------------------------------------------

namespace {

// A declared length as a size, or nothing when it is negative or too large.
std::optional<std::size_t> checked_length(std::int32_t declared) {
  // The negative test comes first, so the cast to size_t only ever sees a non-negative value.
  if (declared < 0 || static_cast<std::size_t>(declared) > kMaxFrameLength) return std::nullopt;
  return static_cast<std::size_t>(declared);
}

std::string length_error(std::string_view what, std::int32_t declared) {
  return std::string(what) + " length " + std::to_string(declared) + " is negative or above " +
         std::to_string(kMaxFrameLength);
}

std::string hex(std::uint32_t value) {
  char text[11];
  // "0x" plus eight hex digits is ten characters, and with the terminator this exactly fills text;
  // 0xdeadbeef prints as "0xdeadbeef".
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

}  // namespace

// A reader error is reported ahead of leftover bytes. Trailing bytes also fail, so every payload
// must be consumed exactly.
Status expect_consumed(const Reader& in, std::string_view what) {
  if (!in.ok()) return Status::failure(std::string(what) + ": " + in.error());
  if (in.remaining() != 0) {
    return Status::failure(std::string(what) + " has " + std::to_string(in.remaining()) + " bytes past its end");
  }
  return {};
}

// Returns NeedMore carrying the total byte count the buffer must reach (not the extra amount), a
// FrameError, or a ServerFrame whose frame_bytes tells the caller how much to drop from the front
// of its buffer.
FrameSplit split_server_frame(ByteView buffer) {
  // The code and declared length cannot be read yet, so this asks only for the plain header.
  if (buffer.size() < kServerFrameHeaderBytes) return NeedMore{kServerFrameHeaderBytes};
  Reader header(buffer);
  const std::uint32_t code = header.u32();
  const std::int32_t declared_payload = header.i32();
  // Any code other than the two stream tags is a hard error, so the stream cannot resynchronise
  // past an unknown frame.
  const bool compressed = code == morvane::kTagServerStreamCompressed;
  if (!compressed && code != morvane::kTagServerStream) return FrameError{"unknown frame code " + hex(code)};
  const auto payload_length = checked_length(declared_payload);
  if (!payload_length) return FrameError{length_error("frame payload", declared_payload)};

  // In a plain frame the body is the payload itself. A compressed frame has a longer header with
  // an extra i32 for the zlib size; its body is that many compressed bytes, while payload_length
  // stays the inflated size.
  std::size_t header_bytes = kServerFrameHeaderBytes;
  std::size_t body_length = *payload_length;
  if (compressed) {
    header_bytes = kCompressedFrameHeaderBytes;
    // A second length check, because the compressed header is longer than the bytes verified at
    // the start.
    if (buffer.size() < header_bytes) return NeedMore{header_bytes};
    const std::int32_t declared_zlib = header.i32();
    const auto zlib_length = checked_length(declared_zlib);
    if (!zlib_length) return FrameError{length_error("compressed frame zlib", declared_zlib)};
    body_length = *zlib_length;
  }
  // Both lengths are capped at kMaxFrameLength, so this sum cannot overflow. A plain frame
  // declaring 20 bytes waits for the plain header plus 20.
  const std::size_t frame_bytes = header_bytes + body_length;
  if (buffer.size() < frame_bytes) return NeedMore{frame_bytes};
  // body is a subspan of buffer, so it must be used before the caller drops or refills those
  // bytes.
  return ServerFrame{compressed, *payload_length, buffer.subspan(header_bytes, body_length), frame_bytes};
}

Result<Bytes> inflate_payload(const ServerFrame& frame) {
  // The output buffer is sized to the declared inflated length; uncompress writes at most that
  // many bytes and reports the real count through produced.
  Bytes payload(frame.payload_length);
  uLongf produced = static_cast<uLongf>(payload.size());
  // zlib wants a non-null output pointer even for an empty payload.
  Bytef empty = 0;
  const int rc = ::uncompress(payload.empty() ? &empty : payload.data(), &produced, frame.body.data(),
                              static_cast<uLong>(frame.body.size()));
  // Z_BUF_ERROR with the buffer exactly full means the stream wanted more room than declared.
  // Z_BUF_ERROR with less output, such as from truncated input, falls through to the generic zlib
  // error below.
  if (rc == Z_BUF_ERROR && produced == payload.size()) {
    return Status::failure("compressed frame inflates to more than the declared " + std::to_string(payload.size()) +
                           " bytes");
  }
  if (rc != Z_OK) return Status::failure(std::string("compressed frame does not inflate: ") + ::zError(rc));
  // The stream inflated cleanly but came out shorter than the header declared.
  if (produced != payload.size()) {
    return Status::failure("compressed frame inflates to " + std::to_string(produced) + " bytes, declared " +
                           std::to_string(payload.size()));
  }
  return payload;
}

// ---- Payloads ---------------------------------------------------------------

namespace {

Status expect_version(Reader& in, std::string_view what) {
  const std::int32_t version = in.i32();
  // The version is compared only when the read succeeded. A failed read returns success here and
  // leaves the reader's error for the caller to report.
  if (in.ok() && version != kPayloadVersion) {
    return Status::failure(std::string(what) + " version " + hex(static_cast<std::uint32_t>(version)) + ", expected " +
                           hex(kPayloadVersion));
  }
  return {};
}

Result<Response> decode_video_data(Reader& in) {
  constexpr std::string_view kWhat = "video chunk";
  // Chunk layout after the response code: version, i64 handle, i64 offset, i32 data length, then
  // the data bytes.
  if (Status version = expect_version(in, kWhat); !version) return version;
  const std::int64_t handle = in.i64();
  const std::int64_t offset = in.i64();
  const std::int32_t length = in.i32();
  // Catches a short header before its length value is trusted.
  if (!in.ok()) return Status::failure(std::string(kWhat) + ": " + in.error());
  // Rejects a negative length or one above kMaxChunkBytes before it is used as a size.
  if (length < 0 || length > kMaxChunkBytes) {
    return Status::failure(std::string(kWhat) + " declares " + std::to_string(length) + " data bytes");
  }
  // The data is a view into the payload; a shortfall here is reported by expect_consumed just
  // below.
  const ByteView data = in.bytes(static_cast<std::size_t>(length));
  if (Status whole = expect_consumed(in, kWhat); !whole) return whole;
  // Any chunk with data is a chunk, whatever its offset.
  if (length > 0) return Response{VideoChunk{handle, offset, data}};
  // An empty chunk is accepted only at offset 0, where it marks a failed open. For example, an
  // empty chunk at offset 8 becomes the "empty video chunk at offset 8" failure.
  if (offset != 0) {
    return Status::failure("empty video chunk at offset " + std::to_string(offset) + " (only 0 marks a failed open)");
  }
  return Response{OpenFailed{handle}};
}

Result<Response> decode_banned(Reader& in) {
  constexpr std::string_view kWhat = "banned notice";
  const std::int32_t value = in.i32();
  // The completeness check runs before the value check, so a short or padded notice reports its
  // size problem rather than a wrong value.
  if (Status whole = expect_consumed(in, kWhat); !whole) return whole;
  if (value != static_cast<std::int32_t>(morvane::kBannedNoticeValue)) {
    return Status::failure(std::string(kWhat) + " carries " + hex(static_cast<std::uint32_t>(value)));
  }
  return Response{Banned{}};
}

}  // namespace

Result<Response> decode_response(ByteView payload) {
  Reader in(payload);
  // Only the code is read here; each decoder below continues from the same reader.
  const std::uint32_t code = in.u32();
  if (!in.ok()) return Status::failure("payload of " + std::to_string(payload.size()) + " bytes has no response code");
  switch (code) {
    case morvane::g_iRsp_VideoData:
      return decode_video_data(in);
    case morvane::g_iRsp_Banned:
      return decode_banned(in);
    case morvane::g_iRsp_ResourceList: {
      // The resource-list decoder is given the whole payload, code included, rather than the
      // reader positioned past the code.
      Result<ResourceList> list = decode_resource_list(payload);
      if (!list) return list.status();
      return Response{std::move(list).value()};
    }
    default:
      // Unrecognised codes are not errors; they come back as OtherResponse so callers can skip
      // them.
      return Response{OtherResponse{code}};
  }
}

}  // namespace morvane_headset
