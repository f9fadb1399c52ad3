#pragma once
// Host addresses of a network, for the ping sweep. Internal to scan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scan {

struct IPNet {
  std::vector<uint8_t> ip;    // 4 or 16 bytes
  std::vector<uint8_t> mask;  // 4 or 16 bytes
};

// "192.168.0.0/24" or "fd00::/64"; empty on a syntax error.
std::optional<IPNet> ParseCIDR(std::string_view cidr);

// The host addresses of an IPv4 network in ascending order, without the network
// and broadcast addresses. Empty for IPv6, for a mask that is not a 32-bit prefix,
// for /31 and /32, and for networks wider than a /16.
std::vector<std::string> expandIPv4(const IPNet& net);

}  // namespace scan
