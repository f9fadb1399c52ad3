#pragma once
// The host scan of a /24: `arp-scan` where it is installed, otherwise a parallel
// ping sweep (to fill the ARP cache) followed by a reading of `arp -a`; plus the
// TCP probe and the IP ordering the reconcile pass uses.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace scan {

struct Host {
  std::string IP;   // dotted decimal
  std::string Mac;  // lower case
  bool operator==(const Host&) const = default;
};

class Scanner {
 public:
  // The hosts of the network, one per IP, in SortIPs order. Errors: "parse cidr: …",
  // or the `arp -a` failure when nothing else was found.
  base::Result<std::vector<Host>> Scan(const base::Context& ctx, const std::string& cidr) const;
};

// True when a TCP connection to host:port opens within the timeout.
bool Probe(const std::string& address, std::chrono::milliseconds timeout);

// IPv4 texts first, by their bytes; the rest by text.
void SortIPs(std::vector<std::string>& ips);

// Whether ip lies in the network given as CIDR text; nullopt when the CIDR text
// does not parse.
std::optional<bool> CIDRContains(const std::string& cidr, const std::string& ip);
// True when the text parses as an IP address (v4 or v6).
bool IsIP(const std::string& text);

// "aa:bb:cc:dd:ee:ff" with ":" or "-" separators, any case.
bool isMAC(std::string_view s);

}  // namespace scan
