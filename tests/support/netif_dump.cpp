// Prints what the agent reads from this machine's interface table, for tests
// that run it inside a network namespace they built.

#include <bit>
#include <iostream>

#include "scan/local.h"

int main() {
  auto table = platform::SystemInterfaces().Interfaces();
  if (!table) {
    std::cerr << table.error().Message() << '\n';
    return 1;
  }
  for (const auto& i : *table) {
    std::cout << "if " << i.name << (i.up ? " up" : " down") << (i.loopback ? " loopback" : "")
              << " mac=" << scan::MACText(i.hardwareAddr) << " v4=";
    // IPv4 addresses with their prefix length, in the order read (IPv6 ones
    // depend on the kernel's address autoconfiguration and are left out).
    const char* sep = "";
    for (const auto& a : i.addrs) {
      if (a.ip.size() != 4) continue;
      int prefix = 0;
      for (uint8_t b : a.mask) prefix += std::popcount(b);
      std::cout << sep << int(a.ip[0]) << '.' << int(a.ip[1]) << '.' << int(a.ip[2]) << '.'
                << int(a.ip[3]) << '/' << prefix;
      sep = ",";
    }
    std::cout << '\n';
  }
  std::cout << "ip " << scan::LocalIP() << '\n' << "mac " << scan::LocalMAC() << '\n';
  for (const auto& s : *scan::Subnets()) std::cout << "subnet " << s << '\n';
  return 0;
}
