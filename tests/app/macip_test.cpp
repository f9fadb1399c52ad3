/*
 * Tests picking the IP of a MAC among scan results, and the refresh pass that rescans subnets to
 * find it. RefreshDeps injects both the subnet listing and the scan call, so no network is touched
 * and each case can record which CIDRs were scanned and in what order.
 */
#include "app/macip.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using scan::Host;

TEST(MacIP, ChoosesByMac) {
  std::vector<Host> hosts = {{"10.0.0.20", "aa:bb:cc:dd:ee:ff"},
                             {"10.0.0.3", "aa:bb:cc:dd:ee:ff"},
                             {"10.0.0.7", "00:00:00:00:00:01"}};
  EXPECT_EQ(ipsDoMAC(hosts, " AA:BB:CC:DD:EE:FF "),
            (std::vector<std::string>{"10.0.0.3", "10.0.0.20"}));
  EXPECT_TRUE(ipsDoMAC(hosts, "AA-BB-CC-DD-EE-FF").empty());
  EXPECT_TRUE(ipsDoMAC(hosts, "").empty());
  // The current IP is kept while it is still one of the MAC's IPs; otherwise, or when it is empty,
  // the first IP in sorted order is chosen.
  EXPECT_EQ(findIPByMAC(hosts, "aa:bb:cc:dd:ee:ff", "10.0.0.20"), "10.0.0.20");
  EXPECT_EQ(findIPByMAC(hosts, "aa:bb:cc:dd:ee:ff", "10.0.0.99"), "10.0.0.3");
  EXPECT_EQ(findIPByMAC(hosts, "aa:bb:cc:dd:ee:ff", ""), "10.0.0.3");
  // An empty MAC matches nothing, even when the current IP is listed.
  EXPECT_EQ(findIPByMAC(hosts, "", "10.0.0.3"), "");
}

TEST(MacIP, RefreshScansTheRightSubnets) {
  struct Case {
    std::string current;
    std::vector<Host> seen;
    std::vector<std::string> wantScanned;
    std::string want;
  } cases[] = {
      {"192.168.1.7", {{"192.168.1.9", "aa:aa:aa:aa:aa:aa"}}, {"192.168.1.0/24"}, "192.168.1.9"},
      {"", {}, {"192.168.1.0/24", "10.0.0.0/24"}, ""},
      {"192.168.1.7", {{"192.168.1.7", "aa:aa:aa:aa:aa:aa"}}, {"192.168.1.0/24"}, "192.168.1.7"},
      {"not-an-ip",
       {{"10.0.0.5", "aa:aa:aa:aa:aa:aa"}},
       {"192.168.1.0/24", "10.0.0.0/24"},
       "10.0.0.5"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> scanned;
    RefreshDeps deps{
        [] {
          return base::Result<std::vector<std::string>>(
              std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/24"});
        },
        [&](const base::Context& ctx, const std::string& cidr) -> base::Result<std::vector<Host>> {
          // Every scan gets a context with a deadline, even though the caller passes one that has
          // none.
          EXPECT_TRUE(ctx.Deadline().has_value());
          scanned.push_back(cidr);
          std::vector<Host> in;
          for (const auto& h : c.seen) {
            if (h.IP.rfind(cidr.substr(0, cidr.size() - 4), 0) == 0) in.push_back(h);
          }
          return in;
        }};
    EXPECT_EQ(refreshIPForMAC(base::Context(), "AA:AA:AA:AA:AA:AA", c.current, deps), c.want)
        << c.current;
    EXPECT_EQ(scanned, c.wantScanned) << c.current;
  }
  int scans = 0;
  RefreshDeps counting{
      [] {
        return base::Result<std::vector<std::string>>(std::vector<std::string>{"10.0.0.0/24"});
      },
      [&](const base::Context&, const std::string&) -> base::Result<std::vector<Host>> {
        scans++;
        return std::vector<Host>{};
      }};
  // An empty MAC returns "" before any scan, even when the current IP is valid.
  EXPECT_EQ(refreshIPForMAC(base::Context(), "", "10.0.0.1", counting), "");
  EXPECT_EQ(scans, 0);  // an empty MAC scans nothing
}

}  // namespace
}  // namespace app
