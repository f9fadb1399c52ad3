/*
 * Turns zone-file text records into a DNS response in wire form using ldns. The packet is marked
 * as a response (QR) and authoritative (AA), each record is parsed and pushed into its section in
 * the given order, and the ldns-allocated wire buffer is copied into a vector and freed.
 */
#include "support/mdnsmsg.h"

#include <ldns/ldns.h>

#include <stdexcept>

namespace testsupport {

std::vector<uint8_t> EncodeAnswer(const DnsAnswer& a) {
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_aa(pkt, true);
  auto add = [&](const std::vector<std::string>& rrs, ldns_pkt_section section) {
    for (const auto& text : rrs) {
      ldns_rr* rr = nullptr;
      // Text that does not parse as one resource record throws, naming the offending text.
      if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) {
        throw std::runtime_error("bad rr: " + text);
      }
      ldns_pkt_push_rr(pkt, section, rr);
    }
  };
  add(a.answer, LDNS_SECTION_ANSWER);
  add(a.authority, LDNS_SECTION_AUTHORITY);
  add(a.additional, LDNS_SECTION_ADDITIONAL);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_pkt2wire(&wire, pkt, &size);
  std::vector<uint8_t> out(wire, wire + size);
  free(wire);
  ldns_pkt_free(pkt);
  return out;
}

}  // namespace testsupport
