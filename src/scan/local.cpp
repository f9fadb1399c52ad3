/*
 * Derives facts about the local machine from a platform::InterfaceTable, which is read again at
 * every call. Interfaces must be up, not loopback and have readable addresses; each address is
 * reduced to its IPv4 form (plain or mapped), and loopback and link-local addresses are dropped.
 * ParseCIDR turns CIDR text into byte address and mask, with the host bits cleared, and expandIPv4
 * lists the host addresses of such a network.
 */
#include "scan/local.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "scan/internal/expand.h"

namespace scan {

namespace {

// The IPv4 form of an address: 4 bytes, or the last 4 of an IPv4-mapped address.
std::optional<std::array<uint8_t, 4>> ipv4Form(const std::vector<uint8_t>& ip) {
  // The 12-byte prefix of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 4) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16 && std::equal(kMapped, kMapped + 12, ip.begin())) {
    return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

std::string dotted(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool active(const platform::Interface& i) {
  return i.up && !i.loopback;
}

// Loopback (127/8) and link-local (169.254/16) addresses are never the agent's
// LAN address.
bool usable(const std::array<uint8_t, 4>& a) {
  return a[0] != 127 && !(a[0] == 169 && a[1] == 254);
}

}  // namespace

std::string MACText(std::span<const uint8_t> hw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(hw.size() * 3);
  for (size_t i = 0; i < hw.size(); i++) {
    if (i > 0) out += ':';
    // High nibble first, so 0x1A gives "1a".
    out += kHex[hw[i] >> 4];
    out += kHex[hw[i] & 0xF];
  }
  return out;
}

std::string LocalIP(const platform::InterfaceTable& table) {
  auto ifs = table.Interfaces();
  // A table that cannot be read gives "" just as when no interface has an address.
  if (!ifs) return "";
  for (const auto& i : *ifs) {
    if (!active(i) || i.addrsUnreadable) continue;
    for (const auto& a : i.addrs) {
      auto v4 = ipv4Form(a.ip);
      if (v4 && usable(*v4)) return dotted(*v4);
    }
  }
  return "";
}

std::string LocalMAC(const platform::InterfaceTable& table) {
  auto ifs = table.Interfaces();
  if (!ifs) return "";
  for (const auto& i : *ifs) {
    // Unlike LocalIP, the interface does not have to be up.
    if (!i.loopback && !i.hardwareAddr.empty()) return MACText(i.hardwareAddr);
  }
  return "";
}

base::Result<std::vector<std::string>> Subnets(const platform::InterfaceTable& table) {
  auto ifs = table.Interfaces();
  // The read error is passed on, unlike LocalIP and LocalMAC.
  if (!ifs) return ifs.error();
  std::vector<std::string> out;
  for (const auto& i : *ifs) {
    if (!active(i) || i.addrsUnreadable) continue;
    for (const auto& a : i.addrs) {
      auto v4 = ipv4Form(a.ip);
      if (!v4 || !usable(*v4)) continue;
      // Every network is scanned as the /24 around the address, whatever its mask.
      out.push_back(std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." +
                    std::to_string((*v4)[2]) + ".0/24");
    }
  }
  return out;
}

std::optional<IPNet> ParseCIDR(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Copied into a std::string so that inet_pton gets NUL-terminated text.
  std::string addr(cidr.substr(0, slash));
  std::string_view bits = cidr.substr(slash + 1);
  IPNet net;
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    net.ip.assign(buf, buf + 4);
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    net.ip.assign(buf, buf + 16);
  } else {
    return std::nullopt;
  }
  // At most three digits, so stoi cannot overflow; "/024" parses as 24.
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  size_t n = static_cast<size_t>(std::stoi(std::string(bits)));
  // For example, /33 is refused for IPv4, while /128 is accepted for IPv6.
  if (n > net.ip.size() * 8) return std::nullopt;
  net.mask.assign(net.ip.size(), 0);
  // Sets the top n bits; n = 20 gives ff ff f0 00.
  for (size_t i = 0; i < n; i++) net.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  for (size_t i = 0; i < net.ip.size(); i++) net.ip[i] &= net.mask[i];
  return net;
}

std::vector<std::string> expandIPv4(const IPNet& net) {
  if (net.mask.size() != 4) return {};
  uint32_t mask = (uint32_t(net.mask[0]) << 24) | (uint32_t(net.mask[1]) << 16) |
                  (uint32_t(net.mask[2]) << 8) | net.mask[3];
  int prefix = std::countl_one(mask);
  if (prefix < 32 && (mask << prefix) != 0) return {};  // ones not contiguous from the top
  auto v4 = ipv4Form(net.ip);
  if (!v4) return {};
  uint32_t base = ((uint32_t((*v4)[0]) << 24) | (uint32_t((*v4)[1]) << 16) |
                   (uint32_t((*v4)[2]) << 8) | (*v4)[3]) &
                  mask;
  // Callers pass /24 networks; anything wider than a /16 is refused rather than
  // swept.
  if (prefix < 16) return {};
  // The block size: a /24 gives 256 and the loop yields k = 1 to 254; a /31 (n = 2) and a /32 (n =
  // 1) yield nothing.
  uint64_t n = uint64_t{1} << (32 - prefix);
  std::vector<std::string> out;
  // Reserved only when n > 2, since n - 2 would wrap around otherwise.
  if (n > 2) out.reserve(static_cast<size_t>(n - 2));
  for (uint64_t k = 1; k + 1 < n; k++) {
    uint32_t a = base + static_cast<uint32_t>(k);
    out.push_back(dotted({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}));
  }
  return out;
}

}  // namespace scan
