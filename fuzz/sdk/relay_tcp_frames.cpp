// What a relay sends over its TCP link: frames arriving in pieces of varying
// size, parsed as the TCP worker does (acknowledgements, refresh requests,
// relay tables, announce targets). Input: one byte choosing the piece size,
// then the bytes of the link. Relay tables are persisted into the scratch
// working directory, which is the data folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_folder.h"
#include "net/messages.h"
#include "net/relay_lists.h"
#include "net/relay_tcp.h"

using namespace morvane;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every input starts with no relay-provided table and no pending target.
void ResetRelayState() {
  for (const std::string* path : {&g_dataPaths.netTable4, &g_dataPaths.netTable6}) ::unlink(path->c_str());
  LoadRelayTablesAndParse(-1, -1, -1, -1);
  MutexLock lock(g_relayTextMutex);
  g_pendingAnnounceTargets.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::unsetenv("MORVANE_RELAY_ADDRS");
  ::unsetenv("MORVANE_RELAY_HOSTS");
  g_dataPaths = ReadDataPaths();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ResetRelayState();
  const size_t piece = 1 + static_cast<size_t>(data[0]) * 61;
  RelayTcpLink link;
  int64_t now = 1'000'000;
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    link.input.insert(link.input.end(), data + at, data + at + n);
    now += 1000;
    if (!ParseRelayFrames(link, now)) return 0;
    // Left over: less than a whole frame, never one longer than the largest legal frame.
    if (link.input.size() >= kFrameHeaderBytes) {
      const FrameHeader h = ParseFrameHeader(link.input, false);
      Check(h.valid && static_cast<uint32_t>(h.length) <= kMaxRelayFrameLength &&
            link.input.size() < kFrameHeaderBytes + static_cast<size_t>(h.length));
    }
  }
  {
    MutexLock lock(g_relayTextMutex);
    Check(g_pendingAnnounceTargets.size() <= kMaxPendingAnnounceTargets);
  }
  return 0;
}
