#pragma once
// The parts of the eWeLink browse, for tests and the fuzzer. Internal to scan.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scan/mdns.h"

namespace scan {

struct BrowseTables {
  std::map<std::string, std::string> idBySender, idByName, targetByName, addrByName;
};

// The 37-byte PTR query for "_ewelink._tcp.local.", class IN with the unicast bit.
std::optional<std::vector<uint8_t>> encodeEwelinkQuery(uint16_t id);
// Adds what one datagram says to the tables; undecodable datagrams add nothing.
void decodeAnswer(const uint8_t* data, size_t len, const std::string& sender, BrowseTables& t);
// Senders first, then names resolved through SRV and A; each id once.
std::vector<EwelinkDevice> buildResult(const BrowseTables& t);
std::vector<EwelinkDevice> browseEwelink(const base::Context& ctx, const std::vector<Host>& hosts,
                                         uint16_t port, const std::string& group);

}  // namespace scan
