// Byte level of the headset protocol, both directions, without any I/O.
//
// Headset to server: a hello (unframed: uint32 hello code, str GUID,
// str name, and for a tagged session int32 tag and uint32 key), then client
// stream frames (uint32 frame code, uint32 payload length, payload = uint32
// request code and the request's fields). The encoders below return whole
// frames, ready to send.
//
// Server to headset: server stream frames, plain (uint32 code, int32 payload
// length, payload) or compressed (uint32 code, int32 payload length, int32
// zlib length, zlib stream inflating to the payload). split_server_frame()
// finds one frame at the front of a receive buffer; decode_response() turns
// its payload into a Response.
//
// All integers are little-endian; "str" is a uint64 length and that many
// bytes. Everything here is a pure function or a value type: no shared
// state, usable from any thread. Decoders read only the bytes they are given
// and report malformed input as text, never by throwing or by reading past
// the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane_headset/resource_list.h"
#include "morvane_headset/result.h"

namespace morvane_headset {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kDefaultPort = 20330;
// Longest string a sender writes; a decoder refuses longer ones.
inline constexpr std::size_t kMaxStringBytes = 16384;
// Largest payload (and zlib stream) a frame may declare, either direction.
inline constexpr std::size_t kMaxFrameLength = 0x2000000;
inline constexpr std::size_t kServerFrameHeaderBytes = 8;
inline constexpr std::size_t kCompressedFrameHeaderBytes = 12;
// Version field of the resource list, the video chunk and the banned notice.
inline constexpr std::int32_t kPayloadVersion = 0x00100001;
// Data bytes of one video chunk: at most 1 MiB, at least 1 (0 only in the
// open-failure notice).
inline constexpr std::int32_t kMaxChunkBytes = 1048576;
// Read-ahead window the server starts with after OpenVideo, in bytes.
inline constexpr std::int64_t kDefaultWindowBytes = 10485760;
inline constexpr std::int64_t kLargeWindowBytes = 31457280;

// ---- Headset to server ------------------------------------------------------

// Tag and key of a tagged hello. A legacy hello (no tag) counts as tag 0,
// key 0x7fffffff on the server and is answered with the plain resource list.
struct SessionTag {
  std::int32_t tag = 1;
  std::uint32_t key = 1;
};

// Strings longer than kMaxStringBytes are cut to that length, as every
// sender of this protocol does.
Bytes encode_hello(std::string_view guid, std::string_view name, std::optional<SessionTag> session);

// One client stream frame around `payload` (which starts with the request code).
Bytes encode_client_frame(ByteView payload);

// Mode of SeekVideo as the server reads it: below 1 moves only the end of
// the read-ahead window; 1 and above repositions the stream.
enum class SeekMode : std::int32_t { kMoveEnd = 0, kSeek = 1 };

// The chunk size field is ignored by servers; kMaxChunkBytes is what players send.
Bytes encode_open_video(std::int64_t handle, std::int32_t file_id, bool large_buffer,
                        std::int32_t chunk_size = kMaxChunkBytes);
// kMoveEnd: window end becomes `second` (absolute offset), `position` unused.
// kSeek: stream restarts at `position`, window becomes [position, second).
Bytes encode_seek_video(std::int64_t handle, SeekMode mode, std::int64_t position, std::int64_t second);
Bytes encode_close_video(std::int64_t handle);
Bytes encode_set_remote_access(std::string_view current_password, std::string_view new_password, bool remote_enabled);
Bytes encode_delete_resources(std::span<const std::string> urls);
Bytes encode_delete_files(std::span<const std::int32_t> file_ids);

// ---- Bounded reader ---------------------------------------------------------

// Little-endian reader over a byte view it does not own. The first read that
// does not fit marks the reader failed with a description; from then on every
// read returns a zero value, so a decoder may read a whole record and check
// ok() once (but must check before sizing anything by a value it read).
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  std::uint32_t u32();
  std::int32_t i32();
  std::uint64_t u64();
  std::int64_t i64();
  // A "str"; fails when the declared length exceeds max_bytes or what is left.
  std::string str(std::size_t max_bytes = kMaxStringBytes);
  // The next `count` bytes as a view into the reader's input.
  ByteView bytes(std::size_t count);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
  // Marks the reader failed (keeps the first failure) with `what` and the offset.
  void fail(std::string_view what);

 private:
  template <class T>
  T read_le();
  bool take(std::size_t count, std::string_view what);

  ByteView bytes_;
  std::size_t position_ = 0;
  std::string error_;
};

// Fails, naming `what`, when the reader failed or bytes are left over: the
// check every decoder of an exact-size record ends with.
Status expect_consumed(const Reader& in, std::string_view what);

// ---- Server to headset: frames ----------------------------------------------

// One whole frame at the front of a buffer, as views into that buffer.
struct ServerFrame {
  bool compressed = false;
  // Payload length the frame declares (after inflating, for a compressed one).
  std::size_t payload_length = 0;
  // The payload itself (plain) or the zlib stream (compressed).
  ByteView body;
  // Bytes of the whole frame, header included: what to drop from the buffer.
  std::size_t frame_bytes = 0;
};
// The buffer holds less than a whole frame; `frame_bytes` is the size the
// frame will have (or the header size while the header is incomplete).
struct NeedMore {
  std::size_t frame_bytes = 0;
};
struct FrameError {
  std::string message;
};
using FrameSplit = std::variant<NeedMore, ServerFrame, FrameError>;

// Never consumes anything; the caller drops frame_bytes after using a frame.
// Unknown frame codes and lengths that are negative or above kMaxFrameLength
// are errors (the stream cannot be resynchronised after either).
FrameSplit split_server_frame(ByteView buffer);

// The payload of a compressed frame; fails unless the zlib stream inflates to
// exactly the declared length.
Result<Bytes> inflate_payload(const ServerFrame& frame);

// ---- Server to headset: payloads --------------------------------------------

// Up to 1 MiB of a file. `data` views the payload it was decoded from.
struct VideoChunk {
  std::int64_t handle = 0;
  std::int64_t offset = 0;
  ByteView data;
};
// The server could not open the file behind a handle (a chunk of 0 bytes at 0).
struct OpenFailed {
  std::int64_t handle = 0;
};
struct Banned {};
// A well-formed payload of a response this client does not handle.
struct OtherResponse {
  std::uint32_t code = 0;
};
using Response = std::variant<ResourceList, VideoChunk, OpenFailed, Banned, OtherResponse>;

// Decodes a whole payload (response code first). Known responses must fill
// the payload exactly; anything left over or missing is an error.
Result<Response> decode_response(ByteView payload);
Result<ResourceList> decode_resource_list(ByteView payload);

}  // namespace morvane_headset
