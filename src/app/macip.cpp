/*
 * Finds a device's IP addresses by MAC, comparing case-insensitively after trimming the MAC given.
 * ipsDoMAC gathers every match in scan::SortIPs order. findIPByMAC keeps a preferred address while
 * it still matches. refreshIPForMAC scans subnets through RefreshDeps, so the caller supplies the
 * subnet list and the scanner; SystemRefreshDeps wires them to scan::Subnets and scan::Scanner.
 */
#include "app/macip.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "scan/local.h"

namespace app {

namespace {

std::string macKey(const std::string& mac) {
  std::string k(base::TrimSpace(mac));
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

bool sameFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> ipsDoMAC(const std::vector<scan::Host>& hosts, const std::string& mac) {
  std::string key = macKey(mac);
  // A blank MAC matches nothing, so hosts with an empty Mac are never returned.
  if (key.empty()) return {};
  std::vector<std::string> ips;
  for (const auto& h : hosts) {
    if (sameFold(h.Mac, key)) ips.push_back(h.IP);
  }
  scan::SortIPs(ips);
  return ips;
}

std::string findIPByMAC(const std::vector<scan::Host>& hosts, const std::string& mac,
                        const std::string& preferred) {
  auto ips = ipsDoMAC(hosts, mac);
  if (ips.empty()) return "";
  if (std::find(ips.begin(), ips.end(), preferred) != ips.end()) return preferred;
  return ips.front();
}

RefreshDeps SystemRefreshDeps() {
  return RefreshDeps{
      [] { return scan::Subnets(); },
      [](const base::Context& ctx, const std::string& cidr) {
        return scan::Scanner().Scan(ctx, cidr);
      },
  };
}

std::string refreshIPForMAC(const base::Context& stop, const std::string& mac,
                            const std::string& currentIP, const RefreshDeps& deps) {
  if (macKey(mac).empty()) return "";
  auto subnets = deps.subnets();
  if (!subnets || subnets->empty()) return "";
  // Only the subnets around a current address are scanned.
  const bool current = scan::IsIP(currentIP);
  for (const auto& cidr : *subnets) {
    // When currentIP is not an IP, every subnet is scanned; a CIDRContains failure counts as not
    // containing it.
    if (current && !scan::CIDRContains(cidr, currentIP).value_or(false)) continue;
    // Each subnet scan gets its own 30-second limit, derived from stop so it also ends when stop
    // does.
    auto hosts = deps.scan(stop.WithTimeout(std::chrono::seconds(30)), cidr);
    if (!hosts) continue;
    auto ips = ipsDoMAC(*hosts, mac);
    if (ips.empty()) continue;
    for (const auto& ip : ips) {
      if (ip != currentIP) return ip;
    }
    return currentIP;
  }
  // "" when no scanned subnet holds the MAC, or when a blank MAC or a failed or empty subnet list
  // stopped the search earlier.
  return "";
}

}  // namespace app
