/*
 * Tests the eWeLink mDNS browse: the bytes of the outgoing query, how answer datagrams become
 * devices, and an end-to-end browse that nobody answers. The local decode helper runs every
 * datagram through decodeAnswer into one shared BrowseTables and calls buildResult only once, at
 * the end. Facts therefore combine across datagrams, and the earlier datagram wins a duplicate.
 */
#include "scan/mdns.h"

#include <gtest/gtest.h>

#include "scan/internal/mdns.h"
#include "support/mdnsmsg.h"

namespace scan {
namespace {

using testsupport::DnsAnswer;
using testsupport::EncodeAnswer;

TEST(Mdns, QueryBytes) {
  auto q = encodeEwelinkQuery(0xBEEF);
  ASSERT_TRUE(q);
  // Standard DNS layout: a 12-byte header with a question count of 1, then the labels 8
  // "_ewelink", 4 "_tcp", 5 "local" and the root 0, then type 12 (PTR) and class 0x8001, the mDNS
  // unicast-response bit plus IN. That gives 12+10+5+6+1+2+2 = 37 bytes.
  const uint8_t want[] = {0xBE, 0xEF, 0,   0,   0,   1,   0,   0,   0,  0,    0,   0,   8,
                          '_',  'e',  'w', 'e', 'l', 'i', 'n', 'k', 4,  '_',  't', 'c', 'p',
                          5,    'l',  'o', 'c', 'a', 'l', 0,   0,   12, 0x80, 0x01};
  EXPECT_EQ(*q, std::vector<uint8_t>(want, want + sizeof want));
  EXPECT_EQ(q->size(), 37u);
}

// Builds each datagram's wire form with EncodeAnswer and feeds it with its sender address into the
// same table, so later datagrams can add to or be deduplicated against earlier ones.
std::vector<EwelinkDevice> decode(const std::vector<std::pair<std::string, DnsAnswer>>& datagrams) {
  BrowseTables t;
  for (const auto& [sender, a] : datagrams) {
    auto wire = EncodeAnswer(a);
    decodeAnswer(wire.data(), wire.size(), sender, t);
  }
  return buildResult(t);
}

// The cases show the rules. A TXT id takes the sender's address. An empty id, a missing id, or a
// record only in the authority section yields nothing. A known sender beats an A record. With an
// empty sender, the address comes from the A record that the SRV target names. An id seen twice is
// kept once, with the first sender.
TEST(Mdns, Answers) {
  const std::string inst = "eWeLink_x._ewelink._tcp.local.";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, DnsAnswer>> datagrams;
    std::vector<EwelinkDevice> want;
  } cases[] = {
      {"TXT alone from the sender",
       {{"192.168.0.50", {{inst + " 120 IN TXT \"a=b\" \"id=1000aa\""}, {}, {}}}},
       {{"1000aa", "192.168.0.50", ""}}},
      {"empty id", {{"192.168.0.50", {{inst + " 120 IN TXT \"id=\""}, {}, {}}}}, {}},
      {"no id entry", {{"192.168.0.50", {{inst + " 120 IN TXT \"txtvers=1\""}, {}, {}}}}, {}},
      {"additional section, sender wins over A",
       {{"192.168.0.9",
         {{"_ewelink._tcp.local. 120 IN PTR " + inst},
          {},
          {inst + " 120 IN TXT \"id=1000bb\"", inst + " 120 IN SRV 0 0 8081 dev.local.",
           "dev.local. 120 IN A 192.168.0.77"}}}},
       {{"1000bb", "192.168.0.9", ""}}},
      {"authority ignored", {{"192.168.0.50", {{}, {inst + " 120 IN TXT \"id=1000cc\""}, {}}}}, {}},
      {"unknown sender: TXT, SRV and A",
       {{"",
         {{inst + " 120 IN TXT \"id=1000dd\""},
          {},
          {inst + " 120 IN SRV 0 0 8081 dev.local.", "dev.local. 120 IN A 10.0.0.4"}}}},
       {{"1000dd", "10.0.0.4", ""}}},
      {"same id from two senders: once",
       {{"10.0.0.1", {{inst + " 120 IN TXT \"id=1000ee\""}, {}, {}}},
        {"10.0.0.2", {{inst + " 120 IN TXT \"id=1000ee\""}, {}, {}}}},
       {{"1000ee", "10.0.0.1", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.datagrams), c.want) << c.what;
  BrowseTables t;
  uint8_t junk[] = {1, 2, 3};
  // Bytes that do not parse as a DNS message leave the table unchanged rather than failing the
  // whole browse.
  decodeAnswer(junk, sizeof junk, "10.0.0.1", t);  // undecodable: skipped
  EXPECT_TRUE(buildResult(t).empty());
}

TEST(Mdns, NoAnswersMeansAnEmptyListWithinTheCallersDeadline) {
  // Loopback only, to a port where nobody answers; the caller's deadline is short.
  auto start = std::chrono::steady_clock::now();
  auto got = browseEwelink(base::Context().WithTimeout(std::chrono::milliseconds(300)),
                           {{"127.0.0.1", ""}, {"fe80::1", ""}}, 1, "127.0.0.1");
  EXPECT_TRUE(got.empty());
  // The 2 s bound is well above the 300 ms deadline, so it only catches a browse that ignores the
  // context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace scan
