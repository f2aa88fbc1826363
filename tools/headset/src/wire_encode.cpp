// Encoders of what a headset sends: the hello and the request frames.
#include <limits>

#include "morvane_headset/byte_writer.h"
#include "morvane_headset/wire.h"
#include "net/protocol.h"

namespace morvane_headset {
namespace {

using detail::ByteWriter;

// Counts of the delete requests are int32 on the wire.
template <class Span>
std::int32_t wire_count(const Span& items) {
  // Clamps the count to int32 max. The encoding loops run to this clamped count, so the count
  // written always matches the entries that follow it.
  return static_cast<std::int32_t>(std::min<std::size_t>(items.size(), std::numeric_limits<std::int32_t>::max()));
}

// Wraps a finished request payload in the client stream frame header.
Bytes frame_request(ByteWriter& payload) { return encode_client_frame(payload.bytes()); }

// Every request payload begins with its u32 request code, and the fields follow.
ByteWriter start_request(std::uint32_t code) {
  ByteWriter payload;
  payload.u32(code);
  return payload;
}

}  // namespace

// The hello is written without a client frame header. The tag and key are appended only when a
// session is given; the legacy form ends after the name.
Bytes encode_hello(std::string_view guid, std::string_view name, std::optional<SessionTag> session) {
  ByteWriter out;
  out.u32(morvane::kTagClientHello);
  out.str(guid);
  out.str(name);
  if (session) {
    out.i32(session->tag);
    out.u32(session->key);
  }
  return out.take();
}

Bytes encode_client_frame(ByteView payload) {
  ByteWriter out;
  out.u32(morvane::kTagClientStream);
  // The payload size is written as a u32 ahead of the raw payload bytes.
  out.u32(static_cast<std::uint32_t>(payload.size()));
  out.raw(payload);
  return out.take();
}

Bytes encode_open_video(std::int64_t handle, std::int32_t file_id, bool large_buffer, std::int32_t chunk_size) {
  ByteWriter payload = start_request(morvane::g_iReq_OpenVideo);
  payload.i64(handle);
  payload.i32(file_id);
  // Booleans go on the wire as an i32 of 1 or 0.
  payload.i32(large_buffer ? 1 : 0);
  payload.i32(chunk_size);
  return frame_request(payload);
}

Bytes encode_seek_video(std::int64_t handle, SeekMode mode, std::int64_t position, std::int64_t second) {
  ByteWriter payload = start_request(morvane::g_iReq_SeekVideo);
  payload.i64(handle);
  // The seek mode is sent as its numeric enum value.
  payload.i32(static_cast<std::int32_t>(mode));
  payload.i64(position);
  payload.i64(second);
  return frame_request(payload);
}

Bytes encode_close_video(std::int64_t handle) {
  ByteWriter payload = start_request(morvane::g_iReq_CloseVideo);
  payload.i64(handle);
  return frame_request(payload);
}

Bytes encode_set_remote_access(std::string_view current_password, std::string_view new_password, bool remote_enabled) {
  ByteWriter payload = start_request(morvane::g_iReq_SetRemoteAccess);
  payload.str(current_password);
  payload.str(new_password);
  payload.i32(remote_enabled ? 1 : 0);
  return frame_request(payload);
}

Bytes encode_delete_resources(std::span<const std::string> urls) {
  ByteWriter payload = start_request(morvane::g_iReq_DeleteResources);
  // The clamped count is written first, then one length-prefixed string per URL.
  const std::int32_t count = wire_count(urls);
  payload.i32(count);
  for (std::int32_t i = 0; i < count; ++i) payload.str(urls[static_cast<std::size_t>(i)]);
  return frame_request(payload);
}

Bytes encode_delete_files(std::span<const std::int32_t> file_ids) {
  ByteWriter payload = start_request(morvane::g_iReq_DeleteFiles);
  const std::int32_t count = wire_count(file_ids);
  payload.i32(count);
  for (std::int32_t i = 0; i < count; ++i) payload.i32(file_ids[static_cast<std::size_t>(i)]);
  return frame_request(payload);
}

}  // namespace morvane_headset
