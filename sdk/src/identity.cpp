// Identity files: load at start, save on relay assignment, reset on rejection.
#include "identity.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive.h"
#include "atomic_file.h"
#include "data_folder.h"
#include "morvane/morvane.h"
#include "net/relay_lists.h"
#include "settings.h"

namespace morvane {

// The UUID in use, filled by LoadOrCreateIdentity or by the reset after a rejection;
// PublishServerID copies it into g_ucConfirmedUuid.
uint8_t g_ucServerUuid[kUuidBytes] = {};
// The server ID in use, zero-filled when there is none; it counts only while g_bServerIdValid is
// set.
char g_cUdpServerID[kServerIdBytes] = {};
bool g_bServerIdValid = false;
Mutex g_identityMutex;
// The published copies read under g_identityMutex; g_confirmedServerIdCounter goes up by one each
// time the confirmed ID text changes.
char g_cConfirmedServerID[kServerIdBytes] = {};
uint8_t g_ucConfirmedUuid[kUuidBytes] = {};
std::atomic<uint64_t> g_confirmedServerIdCounter{0};

namespace {

void LibUuidGenerate(uint8_t out[kUuidBytes]) { uuid_generate(out); }

// Atomic so a test can swap the generator; passing nullptr to SetUuidGeneratorForTesting restores
// uuid_generate.
std::atomic<UuidGenerator> g_uuidGenerator{&LibUuidGenerate};

void GenerateUuid(uint8_t out[kUuidBytes]) { g_uuidGenerator.load(std::memory_order_acquire)(out); }

bool IsAllZero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Text of an ID held in a 16-byte field, stopping at the first zero.
std::string IdText(const char id[kServerIdBytes]) { return std::string(id, strnlen(id, kServerIdBytes)); }

}  // namespace

void SetUuidGeneratorForTesting(UuidGenerator generator) {
  g_uuidGenerator.store(generator != nullptr ? generator : &LibUuidGenerate, std::memory_order_release);
}

int CheckServerId(const char id[kServerIdBytes], const uint8_t uuid[kUuidBytes], Md5Digest* check) {
  // The ID must end with a zero inside its kServerIdBytes, so an ID that fills every byte is
  // rejected.
  const void* zero = std::memchr(id, 0, kServerIdBytes);
  if (zero == nullptr) return -1;
  const int length = static_cast<int>(static_cast<const char*>(zero) - id);
  if (length < kServerIdMinLength || length > kServerIdMaxLength) return -1;
  // The digest covers the UUID bytes followed by the ID text zero-padded to kServerIdBytes, so the
  // same ID under a different UUID gives a different digest.
  uint8_t block[kUuidBytes + kServerIdBytes] = {};
  std::memcpy(block, uuid, kUuidBytes);
  std::memcpy(block + kUuidBytes, id, static_cast<size_t>(length));  // zero-padded to 16
  if (check != nullptr) *check = Md5Of(block, sizeof block);
  return length;
}

void LoadOrCreateIdentity(int64_t uuidFileSize) {
  // Only a uuid file of exactly kUuidFileBytes is read; any other size, including -1 for a missing
  // file, makes a new UUID.
  if (uuidFileSize == kUuidFileBytes) {
    moFileRead in(g_dataPaths.uuid);
    in.SerializeBytes(g_ucServerUuid, kUuidBytes);  // a failed read leaves the UUID zero
    LoadServerID();
    // Runs even when LoadServerID loaded nothing, so the UUID read from disk is published either
    // way.
    PublishServerID();
    return;
  }
  GenerateUuid(g_ucServerUuid);
  // A failed write is printed by WriteKeptFile, but the new UUID is still used for this run; the
  // server ID file is then removed because its digest was made with the old UUID.
  WriteKeptFile(g_dataPaths.uuid, g_ucServerUuid, kUuidBytes);
  ::unlink(g_dataPaths.serverId.c_str());
  // A server ID held from an earlier initialisation belonged to the old UUID.
  std::memset(g_cUdpServerID, 0, kServerIdBytes);
  g_bServerIdValid = false;
  PublishServerID();
}

void LoadServerID() {
  // An ID that is already valid is never replaced from disk.
  if (g_dataPaths.serverId.empty() || g_bServerIdValid) return;
  // The file must have the exact size SaveServerID writes: the kServerIdBytes of the ID followed
  // by its MD5.
  if (FileSizeOrMinusOne(g_dataPaths.serverId) != kServerIdFileBytes) return;
  char id[kServerIdBytes] = {};
  uint8_t stored[16] = {};
  moFileRead in(g_dataPaths.serverId);
  in.SerializeBytes(id, kServerIdBytes).SerializeBytes(stored, sizeof stored);
  Md5Digest computed{};
  if (CheckServerId(id, g_ucServerUuid, &computed) < 0) return;
  std::printf("LoadServerID g_cUdpServerID=%s \n", id);
  // A digest mismatch, such as an ID file left from another UUID, leaves g_bServerIdValid false.
  if (std::memcmp(stored, computed.data(), computed.size()) != 0) return;
  std::memcpy(g_cUdpServerID, id, kServerIdBytes);
  g_bServerIdValid = true;
  PublishServerID();
}

bool SaveServerID() {
  if (!g_bServerIdValid || g_dataPaths.serverId.empty()) return false;
  Md5Digest check{};
  // An ID that fails the length check is deleted from disk instead of being saved.
  if (CheckServerId(g_cUdpServerID, g_ucServerUuid, &check) < 0) {
    ::unlink(g_dataPaths.serverId.c_str());
    return false;
  }
  uint8_t file[kServerIdFileBytes] = {};
  std::memcpy(file, g_cUdpServerID, kServerIdBytes);
  std::memcpy(file + kServerIdBytes, check.data(), check.size());
  return WriteKeptFile(g_dataPaths.serverId, file, sizeof file);
}

void PublishServerID() {
  char copy[kServerIdBytes];
  std::memcpy(copy, g_cUdpServerID, kServerIdBytes);
  // The copy is forced to end in a zero, so the published ID is always terminated.
  copy[kServerIdBytes - 1] = 0;
  MutexLock lock(g_identityMutex);
  std::memcpy(g_ucConfirmedUuid, g_ucServerUuid, kUuidBytes);
  // Publishing the same ID again leaves the counter as it was.
  if (std::memcmp(copy, g_cConfirmedServerID, kServerIdBytes) != 0) {
    std::memcpy(g_cConfirmedServerID, copy, kServerIdBytes);
    g_confirmedServerIdCounter.fetch_add(1);
  }
}

// The relays rejected the server ID: only when the rejection names exactly
// the identity in use, a new UUID replaces it on disk and in memory and the
// server ID is dropped, so the relays assign a fresh ID to the new UUID.
bool ResetLocalServerIdentityAfterErrorServerID(const uint8_t uuid[kUuidBytes], const char* id) {
  if (uuid == nullptr || id == nullptr) return false;
  if (!g_bServerIdValid || g_dataPaths.uuid.empty() || g_dataPaths.serverId.empty()) return false;
  if (std::memcmp(uuid, g_ucServerUuid, kUuidBytes) != 0) return false;
  // The given ID is read up to its first zero or kServerIdBytes, the same way as IdText, so bytes
  // after the zero are ignored.
  if (std::string(id, strnlen(id, kServerIdBytes)) != IdText(g_cUdpServerID)) return false;

  uint8_t fresh[kUuidBytes] = {};
  GenerateUuid(fresh);
  // A zero UUID, or one equal to the current UUID, counts as a failed generation, and the current
  // identity stays.
  if (IsAllZero(fresh, kUuidBytes) || std::memcmp(fresh, g_ucServerUuid, kUuidBytes) == 0) {
    MorvaneLog("ResetLocalServerIdentityAfterErrorServerID failed to generate UUID");
    return false;
  }
  // The new UUID is saved before memory changes, so a failed save leaves disk and memory both on
  // the old identity.
  if (!WriteKeptFile(g_dataPaths.uuid, fresh, kUuidBytes)) {
    MorvaneLog("ResetLocalServerIdentityAfterErrorServerID failed to save new UUID");
    return false;
  }
  // A missing ID file (ENOENT) is expected. Other failures are only logged, because the old file's
  // digest no longer matches the new UUID and LoadServerID rejects it.
  if (::unlink(g_dataPaths.serverId.c_str()) != 0 && errno != ENOENT) {
    MorvaneLog("ResetLocalServerIdentityAfterErrorServerID failed to delete old ServerID file errno=%d", errno);
  }
  // The old ID text is saved only for the log line below, before the field is zeroed.
  const std::string oldId = IdText(g_cUdpServerID);
  std::memcpy(g_ucServerUuid, fresh, kUuidBytes);
  std::memset(g_cUdpServerID, 0, kServerIdBytes);
  g_bServerIdValid = false;
  PublishServerID();
  BumpSettingsVersion();
  ResetRelayLinkState();
  MorvaneLog("ResetLocalServerIdentityAfterErrorServerID regenerated UUID and cleared ServerID=%s", oldId.c_str());
  return true;
}

}  // namespace morvane

int GetServerID(char* buf, int size) {
  // All kServerIdBytes of the confirmed ID, zero padding included, are copied only when buf has
  // room for them; otherwise buf is left untouched. The return value is always kServerIdBytes.
  if (buf != nullptr && size >= morvane::kServerIdBytes) {
    morvane::MutexLock lock(morvane::g_identityMutex);
    std::memcpy(buf, morvane::g_cConfirmedServerID, morvane::kServerIdBytes);
  }
  return morvane::kServerIdBytes;
}
