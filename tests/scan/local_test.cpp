/*
 * Tests the local network facts read from an interface table, and expandIPv4, which lists the host
 * addresses of a network. LocalIP, LocalMAC and Subnets read a FakeTable in place of the system's.
 * The cases show the rules: only up, non-loopback interfaces with an IPv4 address outside
 * 169.254/16 give the IP and subnets, in interface order; the MAC comes from the first
 * non-loopback interface that has one, even a down one; each subnet is the address's /24 whatever
 * its mask.
 */
#include "scan/local.h"

#include <gtest/gtest.h>

#include "scan/internal/expand.h"

namespace scan {
namespace {

using platform::Interface;
using platform::InterfaceAddr;

// Builds an IPv4 address with the mask of a prefix length, setting bits from the top: prefix 25
// gives 255.255.255.128.
InterfaceAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix) {
  InterfaceAddr ad{{a, b, c, d}, {0, 0, 0, 0}};
  for (int i = 0; i < prefix; i++) ad.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return ad;
}
// An IPv4 address in IPv6-mapped form, with a mask covering only the first 12 bytes.
InterfaceAddr mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, std::vector<uint8_t>(12, 0xff)};
}
// A 16-byte IPv6 address, which gives no IPv4 facts.
InterfaceAddr v6() {
  return {std::vector<uint8_t>(16, 0xfd), std::vector<uint8_t>(16, 0xff)};
}

Interface ifc(std::string name, bool up, bool loopback, std::vector<uint8_t> hw,
              std::vector<InterfaceAddr> addrs) {
  Interface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.hardwareAddr = std::move(hw);
  i.addrs = std::move(addrs);
  return i;
}

// Serves ifs as the interface list, or a fixed error when fail is set.
class FakeTable : public platform::InterfaceTable {
 public:
  std::vector<Interface> ifs;
  bool fail = false;
  base::Result<std::vector<Interface>> Interfaces() const override {
    if (fail) return base::Error::New("route ip+net: netlinkrib: permission denied");
    return ifs;
  }
};

const std::vector<uint8_t> kMacA = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const std::vector<uint8_t> kMacB = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(LocalFacts, Table) {
  struct Case {
    std::string what;
    std::vector<Interface> ifs;
    std::string ip, mac;
    std::vector<std::string> subnets;
  } cases[] = {
      {"only loopback and link-local",
       {ifc("lo", true, true, {}, {v4(127, 0, 0, 1, 8)}),
        ifc("eth0", true, false, kMacA, {v4(169, 254, 3, 4, 16)})},
       "",
       "00:1a:2b:3c:4d:5e",
       {}},
      {"mask plays no part",
       {ifc("eth0", true, false, kMacA, {v4(10, 1, 2, 3, 8), v4(192, 168, 7, 200, 25)})},
       "10.1.2.3",
       "00:1a:2b:3c:4d:5e",
       {"10.1.2.0/24", "192.168.7.0/24"}},
      {"same /24 twice, interface order",
       {ifc("eth0", true, false, kMacA, {v4(192, 168, 0, 10, 24)}),
        ifc("eth1", true, false, kMacB, {v4(192, 168, 0, 11, 24)})},
       "192.168.0.10",
       "00:1a:2b:3c:4d:5e",
       {"192.168.0.0/24", "192.168.0.0/24"}},
      {"down interface gives only the MAC",
       {ifc("eth0", false, false, kMacA, {v4(192, 168, 0, 10, 24)}),
        ifc("wlan0", true, false, kMacB, {v4(10, 0, 0, 5, 24)})},
       "10.0.0.5",
       "00:1a:2b:3c:4d:5e",
       {"10.0.0.0/24"}},
      {"IPv6 only contributes nothing",
       {ifc("eth0", true, false, {}, {v6()}),
        ifc("vpn0", true, false, kMacB, {mapped(10, 8, 0, 1)})},
       "10.8.0.1",
       "aa:bb:cc:dd:ee:ff",
       {"10.8.0.0/24"}},
      {"virtual adapter first wins",
       {ifc("vEthernet", true, false, kMacB, {v4(172, 20, 0, 1, 20)}),
        ifc("eth0", true, false, kMacA, {v4(192, 168, 1, 2, 24)})},
       "172.20.0.1",
       "aa:bb:cc:dd:ee:ff",
       {"172.20.0.0/24", "192.168.1.0/24"}},
      {"loopback MAC never used", {ifc("lo", true, true, kMacA, {})}, "", "", {}},
  };
  for (const auto& c : cases) {
    FakeTable t;
    t.ifs = c.ifs;
    EXPECT_EQ(LocalIP(t), c.ip) << c.what;
    EXPECT_EQ(LocalMAC(t), c.mac) << c.what;
    auto s = Subnets(t);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(*s, c.subnets) << c.what;
  }
}

TEST(LocalFacts, UnreadableTables) {
  FakeTable t;
  t.fail = true;
  EXPECT_EQ(LocalIP(t), "");
  EXPECT_EQ(LocalMAC(t), "");
  EXPECT_EQ(Subnets(t).error().Message(), "route ip+net: netlinkrib: permission denied");
  // One interface whose addresses cannot be read contributes nothing.
  t.fail = false;
  t.ifs = {ifc("eth0", true, false, kMacA, {v4(192, 168, 0, 10, 24)}),
           ifc("eth1", true, false, kMacB, {v4(10, 0, 0, 1, 24)})};
  // Only eth0's addresses are unreadable, so the IP and subnets come from eth1.
  t.ifs[0].addrsUnreadable = true;
  EXPECT_EQ(LocalIP(t), "10.0.0.1");
  EXPECT_EQ(*Subnets(t), std::vector<std::string>{"10.0.0.0/24"});
}

TEST(ExpandIPv4, Networks) {
  auto hosts = expandIPv4(*ParseCIDR("192.168.10.0/24"));
  // A /24 gives 254 hosts: the network and broadcast addresses are left out.
  ASSERT_EQ(hosts.size(), 254u);
  EXPECT_EQ(hosts.front(), "192.168.10.1");
  EXPECT_EQ(hosts.back(), "192.168.10.254");
  EXPECT_EQ(expandIPv4(*ParseCIDR("10.0.0.77/24")).front(), "10.0.0.1");  // masked first
  EXPECT_EQ(expandIPv4(*ParseCIDR("10.0.0.4/30")),
            (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  // /31 and /32 give no hosts, and neither does an IPv6 network.
  EXPECT_TRUE(expandIPv4(*ParseCIDR("10.0.0.4/31")).empty());
  EXPECT_TRUE(expandIPv4(*ParseCIDR("10.0.0.4/32")).empty());
  EXPECT_TRUE(expandIPv4(*ParseCIDR("fd00::/120")).empty());
  // A /16 gives 65,534 hosts, yet a /8 gives none.
  EXPECT_EQ(expandIPv4(*ParseCIDR("10.1.0.0/16")).size(), 65534u);
  EXPECT_TRUE(expandIPv4(*ParseCIDR("10.0.0.0/8")).empty());
  // A mask that is not a run of leading one bits gives nothing.
  EXPECT_TRUE(expandIPv4(IPNet{{10, 0, 0, 0}, {255, 0, 255, 0}}).empty());  // not a prefix
  // A mapped 16-byte address with a 4-byte mask is read as IPv4.
  EXPECT_EQ(expandIPv4(IPNet{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 0},
                             {255, 255, 255, 252}}),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // ParseCIDR needs a prefix length and rejects one above 32 for IPv4.
  EXPECT_FALSE(ParseCIDR("10.0.0.0"));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/33"));
}

}  // namespace
}  // namespace scan
