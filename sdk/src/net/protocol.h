// Wire constants of the device and relay protocols: frame codes, message
// codes, record tags, and the fixed keys and salts that server and headsets
// share. Encoders and decoders use these names; no magic numbers elsewhere.
#pragma once

#include <cstdint>

namespace morvane {

// ---- Basic frame: uint32 code, int32 payload length, payload -------------------
inline constexpr int kFrameHeaderBytes = 8;
inline constexpr uint32_t kMaxStreamFrameLength = 0x2000000;

// ---- Stream frames inside a client session ------------------------------------
inline constexpr uint32_t kTagClientStream = 0x0759e6aa;
inline constexpr uint32_t kTagServerStream = 0x056ee617;
inline constexpr uint32_t kTagServerStreamCompressed = 0x95b396db;
inline constexpr uint32_t kTagClientHello = 0xd43785b1;

// ---- ServerAnnounce record ----------------------------------------------------
inline constexpr uint32_t kTagServerAnnounce = 0x2c0d90ed;
inline constexpr uint32_t kServerAnnounceVersion = 0x00100001;
inline constexpr const char* kAnnounceDummyPasswordFormat = "3d0t6873%39f";

// ---- LAN / P2P UDP ------------------------------------------------------------
inline constexpr uint32_t g_iUdp_S2C_Announce = 0x9aa7a114;
inline constexpr uint32_t g_iUdp_C2S_Probe = 0x428da5db;
inline constexpr uint32_t g_iUdp_S2C_ProbeReply = 0xc8169ddc;
inline constexpr uint32_t g_iUdp_C2S_Data = 0x689ca7a0;
inline constexpr uint32_t g_iUdp_C2S_Ack = 0x2372ba45;
inline constexpr uint32_t g_iUdp_C2S_AckProbe = 0x5bb82bb7;
inline constexpr uint32_t g_iUdp_S2C_Data = 0x4dd02035;
inline constexpr uint32_t g_iUdp_S2C_Ack = 0x53da9265;
inline constexpr uint32_t g_iUdp_S2C_KeepAlive = 0xde234d73;
inline constexpr uint32_t g_iUdp_C2S_Close = 0x6f2d6855;
inline constexpr uint32_t g_iUdp_S2C_SessionClosed = 0x2a719d8f;
inline constexpr uint32_t g_iUdp_C2S_P2PHandShake = 0x51b3fdad;
inline constexpr uint32_t g_iUdp_S2C_P2PHandShake = 0xd086a702;

// ---- Relay UDP ------------------------------------------------------------------
inline constexpr uint32_t g_iUdp_S2R_Register = 0xac4fdd96;
inline constexpr uint32_t g_iUdp_S2R_KeepAlive = 0x3c944baf;
inline constexpr uint32_t g_iUdp_S2R_PortProbe = 0xf6e4d6c1;
inline constexpr uint32_t g_iUdp_R2S_RegisterOk = 0x329ef837;
inline constexpr uint32_t g_iUdp_R2S_ProbeOnce = 0x378944b0;
inline constexpr uint32_t g_iUdp_R2S_RegisterFail = 0x4e9a49ee;
inline constexpr uint32_t g_iUdp_R2S_AssignId = 0x6da94026;
inline constexpr uint32_t g_iUdp_R2S_AssignIdAlt = 0x8080fcfe;
inline constexpr uint32_t g_iUdp_R2S_PeerAddress = 0x878a4e23;
inline constexpr uint32_t g_iUdp_R2S_IdRejected = 0xa6c14451;
inline constexpr uint32_t g_iUdp_R2S_Reserved = 0x8358381f;

// ---- Relay TCP ------------------------------------------------------------------
inline constexpr uint32_t g_iTcp_S2R_Announce = 0x4001;
inline constexpr uint32_t g_iTcp_S2R_ServerId = 0x4003;
inline constexpr uint32_t g_iTcp_R2S_Targets = 0x8001;
inline constexpr uint32_t g_iTcp_R2S_RelayTable = 0x8003;
inline constexpr uint32_t g_iTcp_R2S_ServerIdAck = 0x8004;
inline constexpr uint32_t g_iTcp_R2S_Refresh = 0x8005;
inline constexpr uint32_t kTagRelayTargets = 0x15a71db2;

// ---- Client requests and server responses -----------------------------------
inline constexpr uint32_t g_iReq_CloseVideo = 0x24c9e3d7;
inline constexpr uint32_t g_iReq_SetRemoteAccess = 0x30624d6f;
inline constexpr uint32_t g_iReq_DeleteResources = 0x8370a1f7;
inline constexpr uint32_t g_iReq_DeleteFiles = 0xd4cad0ac;
inline constexpr uint32_t g_iReq_OpenVideo = 0xe185611e;
inline constexpr uint32_t g_iReq_SeekVideo = 0xf9829890;
inline constexpr uint32_t g_iRsp_Banned = 0xf5b104ab;
inline constexpr uint32_t g_iRsp_ResourceList = 0x4f7152bd;
inline constexpr uint32_t g_iRsp_VideoData = 0x17df5270;
// Value carried by the banned notice.
inline constexpr uint32_t kBannedNoticeValue = 0x00100001;

// ---- Fixed keys and salts (chosen at random once; headsets use the same) ------
// XOR key of the announce payload (LAN announce and relay TCP announce).
inline constexpr uint8_t kAnnounceKey[16] = {0x20, 0xa6, 0x21, 0x70, 0xca, 0xcf, 0x6e, 0x3e,
                                             0x08, 0x3f, 0x12, 0x7d, 0x18, 0x3a, 0xa1, 0x04};
// XOR key of the relay TCP target list (g_iTcp_R2S_Targets).
inline constexpr uint8_t kRelayTargetsKey[16] = {0xa8, 0xed, 0x23, 0x01, 0x9b, 0xa1, 0x2d, 0x95,
                                                 0x67, 0x39, 0xc7, 0x37, 0xe3, 0x25, 0x33, 0x18};
// XOR keys of wrapped relay datagrams, one per direction.
inline constexpr uint8_t kRelaySendKey[8] = {0x3c, 0xf2, 0x0c, 0x84, 0xbc, 0x4f, 0xd1, 0x68};
inline constexpr uint8_t kRelayReceiveKey[8] = {0xc9, 0x7f, 0x05, 0x81, 0xd9, 0x1c, 0x85, 0x59};
// Salts of the announce proof strings.
inline constexpr const char* kProofSalt1 = "{2362F4A9-463B-4652-8A31-B61ED20E68EC}";
inline constexpr const char* kProofSalt2 = "1C412C9C-6023-4FE2-9499-68FBCE3F002B";
inline constexpr const char* kProofSalt3 = "0E0CCA8F-E7E7-43B9-91A6-ACA84E8C5653";
inline constexpr const char* kProofSalt4 = "0D9D662D-BA88-4ECB-9B69-2F932B87D9FD";
inline constexpr const char* kProofSalt5 = "2AFAE6D6-3AA3-4CFA-B1DF-ADF22784A795";

}  // namespace morvane
