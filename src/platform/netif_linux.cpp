/*
 * Builds the interface table from getifaddrs on Linux, merging its one-entry-per-address list into
 * one Interface per name. Link-layer entries supply hardware addresses, IPv4 and IPv6 entries with
 * a mask of the same length supply addrs, and the result is ordered by kernel interface index.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/netif.h"

namespace platform {

namespace {

// Copies the raw 4-byte IPv4 or 16-byte IPv6 address; a null pointer or any other family gives an
// empty vector, which the caller treats as no address.
std::vector<uint8_t> bytesOf(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    auto* p =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

// getifaddrs walks the kernel's link dump, then its address dump, so the
// addresses of one interface keep the kernel's order.
class LinuxInterfaces : public InterfaceTable {
 public:
  base::Result<std::vector<Interface>> Interfaces() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return base::Error::FromErrno("route ip+net", errno);
    std::map<std::string, Interface> byName;
    std::vector<std::string> order;
    // Finds or creates the Interface for a name and records a new name in order, so first-seen
    // order survives the map's alphabetical order.
    auto entry = [&](const char* name) -> Interface& {
      auto [it, fresh] = byName.try_emplace(name);
      if (fresh) {
        it->second.name = name;
        it->second.index = static_cast<int>(::if_nametoindex(name));
        order.push_back(name);
      }
      return it->second;
    };
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      Interface& ifc = entry(a->ifa_name);
      // Every entry of a name overwrites these flags, so the last entry's flags are the ones kept.
      ifc.up = (a->ifa_flags & IFF_UP) != 0;
      ifc.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      if (a->ifa_addr == nullptr) continue;
      if (a->ifa_addr->sa_family == AF_PACKET) {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        std::vector<uint8_t> hw(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        // An all-zero address (loopback, some virtual links) is no address.
        if (std::any_of(hw.begin(), hw.end(), [](uint8_t b) { return b != 0; })) {
          ifc.hardwareAddr = std::move(hw);
        }
        continue;
      }
      InterfaceAddr addr{bytesOf(a->ifa_addr), bytesOf(a->ifa_netmask)};
      if (addr.ip.empty() || addr.mask.size() != addr.ip.size()) continue;  // no mask
      ifc.addrs.push_back(std::move(addr));
    }
    ::freeifaddrs(list);
    std::vector<Interface> out;
    out.reserve(order.size());
    for (const auto& n : order) out.push_back(std::move(byName[n]));
    // An index is 0 when if_nametoindex failed, so such interfaces sort first; being stable, the
    // sort keeps first-seen order among equal indexes.
    std::stable_sort(out.begin(), out.end(),
                     [](const Interface& a, const Interface& b) { return a.index < b.index; });
    return out;
  }
};

}  // namespace

const InterfaceTable& SystemInterfaces() {
  static const LinuxInterfaces table;
  return table;
}

}  // namespace platform
