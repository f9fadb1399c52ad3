#pragma once
// DNS answers built from zone-file text, for the mDNS tests and responder.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct DnsAnswer {
  std::vector<std::string> answer, authority, additional;  // "owner TTL IN TYPE rdata"
};
std::vector<uint8_t> EncodeAnswer(const DnsAnswer& a);

}  // namespace testsupport
