// The server's two persisted identities: the random 16-byte UUID
// (uuid.ipdata, 16 raw bytes) and the relay-assigned server ID (svrid.ipdata).
//
// svrid.ipdata layout, 32 bytes:
//   [0, 16)  server ID text, zero-padded
//   [16, 32) MD5 of (UUID 16 bytes || server ID text zero-padded to 16 bytes)
// The check value binds the ID to the UUID it was assigned to.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "md5.h"
#include "thread_annotations.h"

namespace morvane {

inline constexpr int kUuidBytes = 16;
inline constexpr int kServerIdBytes = 16;
inline constexpr int kUuidFileBytes = 16;
inline constexpr int kServerIdFileBytes = 32;
inline constexpr int kServerIdMinLength = 4;
inline constexpr int kServerIdMaxLength = 15;

// Live identity. Written by InitMorvane and, later, by the UDP worker (relay
// assignment and reset); no other thread touches it, so it has no lock.
extern uint8_t g_ucServerUuid[kUuidBytes];
extern char g_cUdpServerID[kServerIdBytes];
extern bool g_bServerIdValid;

// The copies every other thread reads, guarded by g_identityMutex (taken
// alone). The ID's last byte is always 0. The counter moves whenever the ID
// copy changes.
extern Mutex g_identityMutex;
extern char g_cConfirmedServerID[kServerIdBytes] MORVANE_GUARDED_BY(g_identityMutex);
extern uint8_t g_ucConfirmedUuid[kUuidBytes] MORVANE_GUARDED_BY(g_identityMutex);
extern std::atomic<uint64_t> g_confirmedServerIdCounter;

// Validity test of a 16-byte ID: it must hold a zero byte and the text before
// it must be 4 to 15 bytes. Returns the length, or -1 when invalid; on
// success *check receives MD5(uuid || id).
int CheckServerId(const char id[kServerIdBytes], const uint8_t uuid[kUuidBytes], Md5Digest* check);

// InitMorvane's identity step, given the UUID file size taken before (-1
// when it could not be examined): a 16-byte file is read and the server ID
// loaded; anything else is replaced by a fresh UUID and the server ID file
// is deleted.
void LoadOrCreateIdentity(int64_t uuidFileSize);

void LoadServerID();
bool SaveServerID();
// Copies the live server ID and UUID to the copies other threads read.
void PublishServerID();
// Drops the identity after the relays rejected `id` for `uuid`; true when a
// new UUID was made current. See the comments in identity.cpp.
bool ResetLocalServerIdentityAfterErrorServerID(const uint8_t uuid[kUuidBytes], const char* id);

// UUID source: libuuid unless a test installs another (nullptr restores).
using UuidGenerator = void (*)(uint8_t out[kUuidBytes]);
void SetUuidGeneratorForTesting(UuidGenerator generator);

}  // namespace morvane
