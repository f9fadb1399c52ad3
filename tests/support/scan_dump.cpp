// Scans one network with the agent's scanner and prints "ip mac" per host, for
// tests that run it inside network namespaces they built.

#include <chrono>
#include <iostream>

#include "scan/scan.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto start = std::chrono::steady_clock::now();
  auto hosts = scan::Scanner().Scan(base::Context().WithTimeout(std::chrono::seconds(30)), argv[1]);
  if (!hosts) {
    std::cerr << hosts.error().Message() << '\n';
    return 1;
  }
  for (const auto& h : *hosts) std::cout << h.IP << ' ' << h.Mac << '\n';
  std::cerr << "took "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            << " s\n";
  return 0;
}
