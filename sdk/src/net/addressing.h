// Local address candidates: which host addresses a headset on the LAN can
// use, and in which order the SDK prefers them (lower score is better).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

// Scores and penalties.
inline constexpr int32_t kPenaltyNoName = 1000000;
inline constexpr int32_t kPenaltyPointToPoint = 800;
inline constexpr int32_t kPenaltyNoBroadcast = 100;
inline constexpr int32_t kPenaltyVirtual = 1000;
inline constexpr int32_t kScoreLinkLocal4 = 200;
inline constexpr int32_t kScoreUniqueLocal6 = 50;  // fc00::/7
inline constexpr int32_t kScoreGlobal6 = 0;        // 2000::/3
inline constexpr int32_t kScoreOther6 = 100;
inline constexpr int32_t kScoreByHostName = 5000;  // fallback source base

bool IsUnusableIPv4(const in_addr& address);
bool IsUnusableIPv6(const in6_addr& address);
bool IsLinkLocal4(const in_addr& address);
// Score added for the kind of an IPv6 address (fc00::/7, 2000::/3, other).
int32_t IPv6KindScore(const in6_addr& address);

// Case-insensitive (ASCII) test of names of virtual and tunnel interfaces.
bool IsVirtualInterfaceName(const char* name);
int32_t InterfacePenalty(const char* name, unsigned flags);

struct AddrCandidate4 {
  sockaddr_in addr;  // port 0 until the caller fills it in
  int32_t score;
  int32_t order;  // discovery position
};
struct AddrCandidate6 {
  sockaddr_in6 addr;
  int32_t score;
  int32_t order;
};

// Collects the usable addresses of one family from the interface list, or,
// when that list cannot be read or is empty, from resolving `hostName`.
// The result is de-duplicated (lower score kept) and sorted by score, then
// address, then discovery order. Returns whether either source succeeded.
bool CollectCandidates4(const std::string& hostName, std::vector<AddrCandidate4>& out);
bool CollectCandidates6(const std::string& hostName, std::vector<AddrCandidate6>& out);

}  // namespace morvane
