// Encoders and decoders of the device protocol's frames and messages.
//
// Byte layouts (all integers little-endian; str = uint64 length + bytes):
//   basic frame          u32 code, i32 payload length, payload
//   client hello (TCP)   u32 kTagClientHello, str GUID, str name,
//                        [i32 iInitTag, u32 session key]   (absent: legacy)
//   client stream frame  u32 kTagClientStream, u32 length L (<= 0x2000000),
//                        L bytes: u32 request code, request fields
//   server stream frame  u32 kTagServerStream, i32 length, u32 response code, fields
//   compressed frame     u32 kTagServerStreamCompressed, i32 payload length,
//                        i32 compressed length, zlib stream
//   requests             CloseVideo    i64 handle
//                        SetRemoteAccess str current, str new, i32 enable
//                        DeleteResources i32 n, n x str name
//                        DeleteFiles   i32 n, n x i32 file id
//                        OpenVideo     i64 handle, i32 file id, i32 large, i32 chunk size
//                        SeekVideo     i64 handle, i32 mode, i64 position, i64 end
//   video chunk          kTagServerStream, i32 28+n, u32 g_iRsp_VideoData,
//                        i32 kVideoDataVersion, i64 handle, i64 offset, i32 n, n bytes
//                        (offset 0 and n 0: the file could not be opened)
//
// Decoders never read past the bytes they are given and never trust a count:
// a field that is not wholly present makes the message incomplete. Every
// function is pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/protocol.h"

namespace morvane {

// Immutable bytes shared by several owners (a published resource list sits
// in every session's output at once).
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// ---- Bounded little-endian reader ------------------------------------------------

// Reads values from a byte view; a read that does not fit fails, leaves the
// destination untouched and makes every later read fail too.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool U32(uint32_t& v) { return Fixed(&v, 4); }
  bool I32(int32_t& v) { return Fixed(&v, 4); }
  bool I64(int64_t& v) { return Fixed(&v, 8); }
  bool U64(uint64_t& v) { return Fixed(&v, 8); }
  // A string of the archive encoding (64-bit length, then the bytes).
  bool String(std::string& v);
  // Moves past `n` bytes (which must be present).
  bool Skip(size_t n);

  bool ok() const { return ok_; }
  size_t consumed() const { return at_; }
  size_t remaining() const { return bytes_.size() - at_; }
  const uint8_t* position() const { return bytes_.data() + at_; }

 private:
  bool Fixed(void* out, size_t n);

  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Little-endian writers onto a byte vector.
void PutU32(std::vector<uint8_t>& out, uint32_t v);
void PutI32(std::vector<uint8_t>& out, int32_t v);
void PutI64(std::vector<uint8_t>& out, int64_t v);
void PutString(std::vector<uint8_t>& out, const std::string& v);

// ---- Basic frame ------------------------------------------------------------------------

std::vector<uint8_t> BuildFrame(uint32_t code, std::span<const uint8_t> payload);

struct FrameHeader {
  uint32_t code = 0;
  int32_t length = 0;
  bool valid = false;  // at least 8 bytes and a non-negative length
};
// `datagram`: the bytes are one UDP datagram, which must then hold exactly
// the frame.
FrameHeader ParseFrameHeader(std::span<const uint8_t> bytes, bool datagram);

// ---- Client hello (TCP) --------------------------------------------------------------

// Legacy hellos carry no tag and key; the session then uses these.
inline constexpr int32_t kLegacyInitTag = 0;
inline constexpr uint32_t kLegacySessionKey = 0x7fffffff;

struct ClientHello {
  std::string guid;
  std::string name;
  bool tagged = false;  // the hello carried iInitTag and the session key
  int32_t initTag = kLegacyInitTag;
  uint32_t sessionKey = kLegacySessionKey;
  size_t length = 0;  // bytes of the hello; what follows starts the stream
};

enum class HelloStatus {
  kNeedMore,  // not enough bytes yet
  kNotHello,  // the first four bytes are not the hello code: drop the peer
  kComplete,  // `out` is filled
};

// Parses a hello at the start of `bytes` (call once more than 4 bytes are
// buffered). After the two strings: no byte left means a legacy hello; the
// client stream tag next also means a legacy hello (the client already sent
// its first request); 8 or more bytes carry the tag and the key; 1 to 7
// bytes wait for more.
HelloStatus ParseTcpHello(std::span<const uint8_t> bytes, ClientHello& out);

std::vector<uint8_t> EncodeTcpHello(const ClientHello& hello);

// ---- Client stream frames ---------------------------------------------------------------

inline constexpr size_t kStreamFrameHeaderBytes = 8;

enum class StreamFrameStatus { kNeedMore, kComplete, kInvalid };

struct StreamFrame {
  uint32_t length = 0;               // payload bytes
  std::span<const uint8_t> payload;  // valid while the input is
};

// Wrong code or a length above kMaxStreamFrameLength: kInvalid, decided as
// soon as the 8 header bytes are present.
StreamFrameStatus ParseClientStreamFrame(std::span<const uint8_t> bytes, StreamFrame& out);

// A client stream frame around `payload` (request code first).
std::vector<uint8_t> EncodeClientStreamFrame(std::span<const uint8_t> payload);

// ---- Requests ----------------------------------------------------------------------------
// Each decoder reads the fields that follow the request code and returns
// true only when all of them are present. Unread fields stay zero.

struct CloseVideoRequest {
  int64_t handle = 0;
};
struct SetRemoteAccessRequest {
  std::string currentPassword;
  std::string newPassword;
  int32_t enable = 0;
};
struct DeleteResourcesRequest {
  std::vector<std::string> names;
};
struct DeleteFilesRequest {
  std::vector<int32_t> ids;
};
struct OpenVideoRequest {
  int64_t handle = 0;
  int32_t fileId = 0;
  int32_t largeBuffer = 0;
  int32_t chunkSize = 0;  // read and not used
};
struct SeekVideoRequest {
  int64_t handle = 0;
  int32_t mode = 0;  // < 1: move the window end only; >= 1: seek
  int64_t position = 0;
  int64_t end = 0;
};

bool DecodeCloseVideo(WireReader& in, CloseVideoRequest& out);
bool DecodeSetRemoteAccess(WireReader& in, SetRemoteAccessRequest& out);
bool DecodeDeleteResources(WireReader& in, DeleteResourcesRequest& out);
bool DecodeDeleteFiles(WireReader& in, DeleteFilesRequest& out);
bool DecodeOpenVideo(WireReader& in, OpenVideoRequest& out);
bool DecodeSeekVideo(WireReader& in, SeekVideoRequest& out);

// Whole client stream frames of each request (used by tests and tools).
std::vector<uint8_t> EncodeCloseVideo(const CloseVideoRequest& r);
std::vector<uint8_t> EncodeSetRemoteAccess(const SetRemoteAccessRequest& r);
std::vector<uint8_t> EncodeDeleteResources(const DeleteResourcesRequest& r);
std::vector<uint8_t> EncodeDeleteFiles(const DeleteFilesRequest& r);
std::vector<uint8_t> EncodeOpenVideo(const OpenVideoRequest& r);
std::vector<uint8_t> EncodeSeekVideo(const SeekVideoRequest& r);

// ---- Server messages --------------------------------------------------------------------

inline constexpr int32_t kVideoDataVersion = 0x00100001;
inline constexpr size_t kVideoChunkHeaderBytes = 36;
inline constexpr size_t kVideoChunkMaxData = 1048576;
// The frame length field counts from the response code: 28 header bytes.
inline constexpr int32_t kVideoChunkLengthBase = 28;

// Writes the 36 header bytes of a chunk message carrying `dataLength` bytes
// at `offset` into `out`.
void WriteVideoChunkHeader(uint8_t* out, int64_t handle, int64_t offset, int32_t dataLength);
// The failure message: a chunk with offset 0 and no data.
std::vector<uint8_t> BuildOpenFailedMessage(int64_t handle);

}  // namespace morvane
