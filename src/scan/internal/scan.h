#pragma once
// The parts of the host scan, for tests. Internal to scan.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "scan/internal/expand.h"
#include "scan/scan.h"

namespace scan {

// Hosts from `arp-scan` output, or nullopt when the tool is missing or said nothing.
std::optional<std::vector<Host>> arpScan(const base::Context& ctx, const std::string& cidr,
                                         const IPNet& net);
std::vector<Host> parseArpScan(const std::string& output, const IPNet& net);
void pingSweep(const base::Context& ctx, const std::vector<std::string>& addrs, int workers,
               std::chrono::milliseconds timeout);
base::Error pingOnce(const base::Context& ctx, const std::string& addr,
                     std::chrono::milliseconds timeout);
base::Result<std::vector<Host>> readArpA(const IPNet& net);
std::vector<Host> parseArpA(const std::string& output, const IPNet& net);
bool contains(const IPNet& net, const std::string& ip, std::string* canonical);

}  // namespace scan
