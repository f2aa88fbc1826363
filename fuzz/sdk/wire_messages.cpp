// Every decoder of the device protocol and the relay protocol, on arbitrary
// bytes: the first byte picks the decoder, the rest is the message. Where a
// decoder accepts, its encoder's output must decode to the same fields.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/messages.h"
#include "net/protocol.h"
#include "net/relay_messages.h"
#include "net/udp_messages.h"

using namespace morvane;

namespace {

// Aborts rather than returning, so a broken property counts as a crash, just as a sanitizer report
// would.
void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename Request, typename Decode>
void DecodeRequest(std::span<const uint8_t> bytes, Decode decode) {
  WireReader in(bytes);
  Request out;
  if (decode(in, out)) Check(in.ok() && in.consumed() <= bytes.size());
}

void TcpHello(std::span<const uint8_t> bytes) {
  ClientHello hello;
  // Incomplete or rejected hellos are only checked for not crashing; hello.length is how many
  // input bytes the accepted hello took.
  if (ParseTcpHello(bytes, hello) != HelloStatus::kComplete) return;
  Check(hello.length <= bytes.size());
  // A tagged hello survives its own encoding.
  if (!hello.tagged) return;
  const std::vector<uint8_t> again = EncodeTcpHello(hello);
  ClientHello back;
  Check(ParseTcpHello(again, back) == HelloStatus::kComplete);
  // The name is compared too, and the re-encoded hello must report exactly its own size as length.
  Check(back.guid == hello.guid && back.name == hello.name && back.initTag == hello.initTag &&
        back.sessionKey == hello.sessionKey && back.length == again.size());
}

void StreamFrames(std::span<const uint8_t> bytes) {
  // Walks the frames as the session parser does.
  while (bytes.size() >= kStreamFrameHeaderBytes) {
    StreamFrame frame;
    const StreamFrameStatus status = ParseClientStreamFrame(bytes, frame);
    if (status != StreamFrameStatus::kComplete) return;
    Check(frame.length <= kMaxStreamFrameLength && frame.payload.size() == frame.length);
    // Skips the header and the declared payload: with a frame.length of 10, the next frame starts
    // kStreamFrameHeaderBytes + 10 bytes on.
    bytes = bytes.subspan(kStreamFrameHeaderBytes + frame.length);
  }
}

void RelayDatagram(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> frame;
  if (!UnwrapRelayDatagram(bytes, kRelayReceiveKey, frame)) return;
  // Unwrapping removes exactly kRelayWrapBytes, so the frame plus that overhead equals the
  // datagram's size.
  Check(frame.size() + kRelayWrapBytes == bytes.size());
  const FrameHeader h = ParseFrameHeader(frame, true);
  Check(h.valid && IsRelayCode(h.code));
  // Wrapping it again with the same key gives back the same frame.
  std::vector<uint8_t> back;
  // Wrap and unwrap use the same key, kRelayReceiveKey, so the unwrapped bytes must equal the
  // frame.
  Check(UnwrapRelayDatagram(WrapRelayDatagram(frame, kRelayReceiveKey), kRelayReceiveKey, back) && back == frame);
}

void P2P(std::span<const uint8_t> bytes) {
  P2PHandshake h;
  if (DecodeP2PHandshake(bytes, h) != HandshakeStatus::kOk) return;
  P2PHandshake back;
  // The builder returns a whole frame, but the decoder takes only the body, so the frame header is
  // cut off below; the name is rebuilt but not compared.
  const std::vector<uint8_t> frame = BuildP2PHandshake(h.serverId, h.guid, h.name, h.password, h.flag);
  Check(DecodeP2PHandshake(std::span<const uint8_t>(frame).subspan(kFrameHeaderBytes), back) == HandshakeStatus::kOk);
  Check(back.serverId == h.serverId && back.guid == h.guid && back.password == h.password && back.flag == h.flag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Byte 0 chooses the decoder: 0x29 is 41, and 41 % 20 is 1, the second ParseFrameHeader mode.
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 20) {
    case 0:
      // Results are discarded; only crashes and sanitizer reports count here.
      ParseFrameHeader(bytes, false);
      break;
    case 1:
      ParseFrameHeader(bytes, true);
      break;
    case 2:
      TcpHello(bytes);
      break;
    case 3:
      StreamFrames(bytes);
      break;
    case 4:
      DecodeRequest<CloseVideoRequest>(bytes, DecodeCloseVideo);
      break;
    case 5:
      DecodeRequest<SetRemoteAccessRequest>(bytes, DecodeSetRemoteAccess);
      break;
    case 6:
      DecodeRequest<DeleteResourcesRequest>(bytes, DecodeDeleteResources);
      break;
    case 7:
      DecodeRequest<DeleteFilesRequest>(bytes, DecodeDeleteFiles);
      break;
    case 8:
      DecodeRequest<OpenVideoRequest>(bytes, DecodeOpenVideo);
      break;
    case 9:
      DecodeRequest<SeekVideoRequest>(bytes, DecodeSeekVideo);
      break;
    case 10: {
      ClientData d;
      if (DecodeClientData(bytes, d)) Check(d.bytes.size() <= bytes.size());
      break;
    }
    case 11: {
      std::vector<int64_t> sequences;
      DecodeClientAck(bytes, sequences);
      break;
    }
    case 12: {
      ClientHello hello;
      ParseUdpHello(bytes, hello);
      break;
    }
    case 13:
      RelayDatagram(bytes);
      break;
    case 14: {
      B16 uuid, id;
      // The length's low bit picks the second argument's mode, so the same bytes reach both modes.
      DecodeRelayIdentity(bytes, (bytes.size() & 1) != 0, uuid, id);
      break;
    }
    case 15:
    case 16: {
      SockAddr peer{};
      // The shared body recomputes the selector: 15 decodes as IPv4, 16 as IPv6.
      DecodeRelayPeerAddress(bytes, data[0] % 20 == 15 ? AF_INET : AF_INET6, peer);
      break;
    }
    case 17: {
      RelayTargets targets;
      if (DecodeRelayTargets(bytes, targets))
        Check(targets.v4.size() <= kMaxRelayListEntries && targets.v6.size() <= kMaxRelayListEntries);
      break;
    }
    case 18: {
      std::vector<std::string> v4, v6;
      // Each accepted text entry must be shorter than kRelayTextEntryBytes, in both lists.
      if (DecodeRelayTable(bytes, v4, v6)) {
        for (const auto* list : {&v4, &v6})
          for (const std::string& text : *list) Check(text.size() < kRelayTextEntryBytes);
      }
      break;
    }
    case 19:
      P2P(bytes);
      break;
  }
  return 0;
}
