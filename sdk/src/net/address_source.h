// Where the SDK learns the host's addresses: the interface list, host name
// resolution and the host name itself. The real source wraps getifaddrs,
// getaddrinfo and gethostname; tests install a source that serves made-up
// interface lists.
#pragma once

#include <string>
#include <vector>

#include "net/sock_addr.h"

namespace morvane {

struct InterfaceAddress {
  bool hasName = false;
  std::string name;
  unsigned flags = 0;  // IFF_* of the interface
  bool hasAddress = false;
  SockAddr address{};
};

class AddressSource {
 public:
  virtual ~AddressSource() = default;
  // False when the interface list cannot be read.
  virtual bool ListInterfaces(std::vector<InterfaceAddress>& out) = 0;
  // Resolves `host` with the passive flag, `family` (AF_INET, AF_INET6 or
  // AF_UNSPEC), stream type and TCP. False when the resolution failed.
  virtual bool Resolve(const std::string& host, int family, std::vector<SockAddr>& out) = 0;
  // The host name read into a zeroed 256-byte buffer; empty on failure.
  virtual std::string HostName() = 0;
};

// The process-wide source. Tests install theirs before starting SDK threads
// and restore the real one (nullptr) after joining them; the caller keeps
// ownership.
AddressSource& GetAddressSource();
void SetAddressSourceForTesting(AddressSource* source);

}  // namespace morvane
