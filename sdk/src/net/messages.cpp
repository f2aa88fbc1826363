/*
 * Converts the device protocol's frames and messages to bytes and back. WireReader walks a byte
 * view with a cursor and a sticky failure flag, so a decoder can chain reads and check the result
 * once. Client requests are encoded as fields, prefixed with their code by RequestFrame and
 * wrapped by EncodeClientStreamFrame. On the way in, ParseClientStreamFrame yields the payload,
 * and the Decode functions read the fields after the code. Video chunk headers are written in
 * place into a buffer the caller provides.
 */
#include "net/messages.h"

#include <cstring>

namespace morvane {

// ---- Reader and writers --------------------------------------------------------------

bool WireReader::Fixed(void* out, size_t n) {
  // Once ok_ is false every later read fails here, even if enough bytes remain.
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return false;
  }
  std::memcpy(out, bytes_.data() + at_, n);
  at_ += n;
  return true;
}

bool WireReader::Skip(size_t n) {
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return false;
  }
  at_ += n;
  return true;
}

bool WireReader::String(std::string& v) {
  uint64_t length = 0;
  const size_t start = at_;
  if (!U64(length)) return false;
  // The 64-bit length is compared before it is narrowed to size_t, so a huge claimed length fails
  // instead of wrapping; the cursor then goes back to before the length field.
  if (length > remaining()) {
    at_ = start;
    ok_ = false;
    return false;
  }
  // Reached only when U64 succeeded; if U64 fails, the reader is already failed and v is left
  // untouched.
  v.assign(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<size_t>(length));
  at_ += static_cast<size_t>(length);
  return true;
}

namespace {

template <typename T>
void PutRaw(std::vector<uint8_t>& out, T v) {
  uint8_t bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.insert(out.end(), bytes, bytes + sizeof v);
}

}  // namespace

void PutU32(std::vector<uint8_t>& out, uint32_t v) { PutRaw(out, v); }
void PutI32(std::vector<uint8_t>& out, int32_t v) { PutRaw(out, v); }
void PutI64(std::vector<uint8_t>& out, int64_t v) { PutRaw(out, v); }
void PutString(std::vector<uint8_t>& out, const std::string& v) {
  PutRaw(out, static_cast<uint64_t>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
}

// ---- Basic frame -------------------------------------------------------------------------

std::vector<uint8_t> BuildFrame(uint32_t code, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderBytes + payload.size());
  PutU32(out, code);
  // The length field counts only the payload; the 8 header bytes are not included.
  PutI32(out, static_cast<int32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

FrameHeader ParseFrameHeader(std::span<const uint8_t> bytes, bool datagram) {
  FrameHeader h;
  WireReader in(bytes);
  if (!in.U32(h.code) || !in.I32(h.length)) return h;
  // valid stays false when fewer than 8 bytes exist. For a datagram the sizes must agree exactly:
  // a length of 12 needs a datagram of exactly 20 bytes.
  h.valid = h.length >= 0 && (!datagram || bytes.size() == static_cast<size_t>(h.length) + kFrameHeaderBytes);
  return h;
}

// ---- Client hello ------------------------------------------------------------------------

HelloStatus ParseTcpHello(std::span<const uint8_t> bytes, ClientHello& out) {
  WireReader in(bytes);
  uint32_t code = 0;
  if (!in.U32(code)) return HelloStatus::kNeedMore;
  // Any other code ends the parse at once; the later bytes are not examined.
  if (code != kTagClientHello) return HelloStatus::kNotHello;
  ClientHello hello;
  if (!in.String(hello.guid) || !in.String(hello.name)) return HelloStatus::kNeedMore;
  const size_t left = in.remaining();
  if (left == 0) {
    hello.length = in.consumed();
  } else {
    uint32_t next = 0;
    // With fewer than 4 bytes left this peek fails, and with fewer than 8 the code then falls
    // through to kNeedMore, so 3 trailing bytes wait for more.
    WireReader peek(bytes.subspan(in.consumed()));
    if (peek.U32(next) && next == kTagClientStream) {
      hello.length = in.consumed();
    } else if (left >= 8) {
      uint32_t tag = 0;
      // Both reads succeed because at least 8 bytes remain.
      in.U32(tag);
      in.U32(hello.sessionKey);
      hello.initTag = static_cast<int32_t>(tag);
      hello.tagged = true;
      hello.length = in.consumed();
    } else {
      return HelloStatus::kNeedMore;
    }
  }
  out = std::move(hello);
  return HelloStatus::kComplete;
}

std::vector<uint8_t> EncodeTcpHello(const ClientHello& hello) {
  std::vector<uint8_t> out;
  PutU32(out, kTagClientHello);
  PutString(out, hello.guid);
  PutString(out, hello.name);
  if (hello.tagged) {
    PutI32(out, hello.initTag);
    PutU32(out, hello.sessionKey);
  }
  return out;
}

// ---- Client stream frames --------------------------------------------------------------

StreamFrameStatus ParseClientStreamFrame(std::span<const uint8_t> bytes, StreamFrame& out) {
  WireReader in(bytes);
  uint32_t code = 0, length = 0;
  if (!in.U32(code) || !in.U32(length)) return StreamFrameStatus::kNeedMore;
  // Checked before the payload arrives, so an oversized length is rejected without waiting for its
  // bytes.
  if (code != kTagClientStream || length > kMaxStreamFrameLength) return StreamFrameStatus::kInvalid;
  if (in.remaining() < length) return StreamFrameStatus::kNeedMore;
  out.length = length;
  // The payload points into bytes, starting after the 8-byte tag and length.
  out.payload = bytes.subspan(kStreamFrameHeaderBytes, length);
  return StreamFrameStatus::kComplete;
}

std::vector<uint8_t> EncodeClientStreamFrame(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kStreamFrameHeaderBytes + payload.size());
  PutU32(out, kTagClientStream);
  PutU32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ---- Requests ------------------------------------------------------------------------------

bool DecodeCloseVideo(WireReader& in, CloseVideoRequest& out) { return in.I64(out.handle); }

bool DecodeSetRemoteAccess(WireReader& in, SetRemoteAccessRequest& out) {
  return in.String(out.currentPassword) && in.String(out.newPassword) && in.I32(out.enable);
}

bool DecodeDeleteResources(WireReader& in, DeleteResourcesRequest& out) {
  int32_t n = 0;
  // A negative count skips the loop and returns true with no names.
  if (!in.I32(n)) return false;
  // Each name takes at least its 8-byte length, so the bytes present bound
  // the count whatever the count field claims.
  for (int32_t i = 0; i < n; ++i) {
    if (in.remaining() < 8) return false;
    std::string name;
    if (!in.String(name)) return false;
    out.names.push_back(std::move(name));
  }
  return true;
}

bool DecodeDeleteFiles(WireReader& in, DeleteFilesRequest& out) {
  int32_t n = 0;
  if (!in.I32(n)) return false;
  // Dividing remaining by 4, rather than multiplying n by 4, cannot overflow and proves that all n
  // ids are present, so the unchecked reads below cannot fail; a count of zero or less yields no
  // ids.
  if (n > 0 && in.remaining() / 4 < static_cast<size_t>(n)) return false;
  for (int32_t i = 0; i < n; ++i) {
    int32_t id = 0;
    in.I32(id);
    out.ids.push_back(id);
  }
  return true;
}

bool DecodeOpenVideo(WireReader& in, OpenVideoRequest& out) {
  return in.I64(out.handle) && in.I32(out.fileId) && in.I32(out.largeBuffer) && in.I32(out.chunkSize);
}

bool DecodeSeekVideo(WireReader& in, SeekVideoRequest& out) {
  return in.I64(out.handle) && in.I32(out.mode) && in.I64(out.position) && in.I64(out.end);
}

namespace {

std::vector<uint8_t> RequestFrame(uint32_t code, const std::vector<uint8_t>& fields) {
  std::vector<uint8_t> payload;
  payload.reserve(4 + fields.size());
  // The request code leads the payload because the decoders start after it has been read.
  PutU32(payload, code);
  payload.insert(payload.end(), fields.begin(), fields.end());
  return EncodeClientStreamFrame(payload);
}

}  // namespace

std::vector<uint8_t> EncodeCloseVideo(const CloseVideoRequest& r) {
  std::vector<uint8_t> f;
  PutI64(f, r.handle);
  return RequestFrame(g_iReq_CloseVideo, f);
}

std::vector<uint8_t> EncodeSetRemoteAccess(const SetRemoteAccessRequest& r) {
  std::vector<uint8_t> f;
  PutString(f, r.currentPassword);
  PutString(f, r.newPassword);
  PutI32(f, r.enable);
  return RequestFrame(g_iReq_SetRemoteAccess, f);
}

std::vector<uint8_t> EncodeDeleteResources(const DeleteResourcesRequest& r) {
  std::vector<uint8_t> f;
  PutI32(f, static_cast<int32_t>(r.names.size()));
  for (const std::string& name : r.names) PutString(f, name);
  return RequestFrame(g_iReq_DeleteResources, f);
}

std::vector<uint8_t> EncodeDeleteFiles(const DeleteFilesRequest& r) {
  std::vector<uint8_t> f;
  PutI32(f, static_cast<int32_t>(r.ids.size()));
  for (int32_t id : r.ids) PutI32(f, id);
  return RequestFrame(g_iReq_DeleteFiles, f);
}

std::vector<uint8_t> EncodeOpenVideo(const OpenVideoRequest& r) {
  std::vector<uint8_t> f;
  PutI64(f, r.handle);
  PutI32(f, r.fileId);
  PutI32(f, r.largeBuffer);
  PutI32(f, r.chunkSize);
  return RequestFrame(g_iReq_OpenVideo, f);
}

std::vector<uint8_t> EncodeSeekVideo(const SeekVideoRequest& r) {
  std::vector<uint8_t> f;
  PutI64(f, r.handle);
  PutI32(f, r.mode);
  PutI64(f, r.position);
  PutI64(f, r.end);
  return RequestFrame(g_iReq_SeekVideo, f);
}

// ---- Server messages -------------------------------------------------------------------

void WriteVideoChunkHeader(uint8_t* out, int64_t handle, int64_t offset, int32_t dataLength) {
  const uint32_t tag = kTagServerStream;
  // The length counts from the response code: 28 header bytes plus the data. So 1000 data bytes
  // give a length of 1028 and a 1036-byte message.
  const int32_t length = kVideoChunkLengthBase + dataLength;
  const uint32_t code = g_iRsp_VideoData;
  const int32_t version = kVideoDataVersion;
  // out must hold at least 36 bytes; each field is copied in host byte order at a fixed offset.
  std::memcpy(out + 0, &tag, 4);
  std::memcpy(out + 4, &length, 4);
  std::memcpy(out + 8, &code, 4);
  std::memcpy(out + 12, &version, 4);
  std::memcpy(out + 16, &handle, 8);
  std::memcpy(out + 24, &offset, 8);
  std::memcpy(out + 32, &dataLength, 4);
}

std::vector<uint8_t> BuildOpenFailedMessage(int64_t handle) {
  std::vector<uint8_t> out(kVideoChunkHeaderBytes);
  // An offset of 0 with no data is what marks a failed open.
  WriteVideoChunkHeader(out.data(), handle, 0, 0);
  return out;
}

}  // namespace morvane
