/*
 * Tests host discovery: MAC validation, IP ordering, parsing of Windows and Linux `arp -a` and
 * `arp-scan` output, and the Scanner flow driven through fake shell tools on PATH. The flow tries
 * arp-scan first and falls back to a ping sweep followed by reading the arp table. Process-level
 * behaviour of RunCommand and the TCP Probe are checked at the end.
 */
#include "scan/scan.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/process.h"
#include "scan/internal/scan.h"
#include "support/tmpdir.h"

namespace scan {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(Scan, IsMAC) {
  // Either separator is accepted, even mixed within one address, and hex digits may be upper or
  // lower case. The rejects cover dotted grouping, five or seven octets, a non-hex digit, a
  // one-digit octet, underscores and the empty string.
  for (std::string ok : {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff", "aa-bb:cc-dd:ee:FF"}) {
    EXPECT_TRUE(isMAC(ok)) << ok;
  }
  for (std::string bad : {"aabb.ccdd.eeff", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00",
                          "gg:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:f", "aa_bb_cc_dd_ee_ff", ""}) {
    EXPECT_FALSE(isMAC(bad)) << bad;
  }
}

TEST(Scan, SortIPs) {
  std::vector<std::string> ips = {"192.168.0.100", "fe80::1",         "192.168.0.10", "abc",
                                  "192.168.0.2",   "::ffff:10.0.0.1", "192.168.0.20"};
  SortIPs(ips);
  EXPECT_EQ(ips, (std::vector<std::string>{"::ffff:10.0.0.1", "192.168.0.2", "192.168.0.10",
                                           "192.168.0.20", "192.168.0.100", "abc", "fe80::1"}));
}

const char* kWindowsArp =
    "\r\n"
    "Interface: 192.168.0.10 --- 0x7\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.0.1           00-1a-2b-3c-4d-5e     dynamic\r\n"
    "  192.168.0.20          AA-BB-CC-DD-EE-01     dynamic\r\n"
    "  192.168.0.255         ff-ff-ff-ff-ff-ff     static\r\n"
    "  224.0.0.22            01-00-5e-00-00-16     static\r\n"
    "  239.255.255.250       01-00-5e-7f-ff-fa     static\r\n"
    "\r\n"
    "Interface: 192.168.0.11 --- 0x9\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.0.20          aa-bb-cc-dd-ee-02     dynamic\r\n";

const char* kLinuxArp =
    "? (192.168.0.7) at 00:11:22:33:44:55 [ether] on eth0\n"
    "gw.lan (192.168.0.1) at 00:11:22:33:44:66 [ether] on eth0\n"
    "? (192.168.0.9) at <incomplete> on eth0\n"
    "? (10.9.9.9) at 00:11:22:33:44:77 [ether] on eth1\n";

TEST(Scan, ReadsBothArpLayouts) {
  auto net = *ParseCIDR("192.168.0.0/24");
  EXPECT_EQ(parseArpA(kWindowsArp, net),
            (std::vector<Host>{{"192.168.0.1", "00:1a:2b:3c:4d:5e"},
                               {"192.168.0.20", "aa:bb:cc:dd:ee:01"},
                               {"192.168.0.255", "ff:ff:ff:ff:ff:ff"},
                               {"192.168.0.20", "aa:bb:cc:dd:ee:02"}}));
  EXPECT_EQ(parseArpA(kLinuxArp, net), (std::vector<Host>{{"192.168.0.7", "00:11:22:33:44:55"},
                                                          {"192.168.0.1", "00:11:22:33:44:66"}}));
  // Each tab-separated line needs an IP inside the net and a valid MAC. An out-of-net address,
  // "not-a-mac" and a line with no tab are all skipped.
  EXPECT_EQ(parseArpScan("192.168.0.5\tAA:BB:CC:00:11:22\n10.0.0.1\taa:bb:cc:00:11:33\n"
                         "192.168.0.6\tnot-a-mac\nshort\n",
                         net),
            (std::vector<Host>{{"192.168.0.5", "aa:bb:cc:00:11:22"}}));
}

// Fake `ping`, `arp` and `arp-scan` first (and alone) on PATH.
class FakeTools : public ::testing::Test {
 protected:
  // PATH is replaced rather than extended, so any tool a test does not write is simply absent.
  // That is how PingSweepThenArpTable gets no arp-scan.
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir.path().c_str(), 1);
    log = dir / "calls.log";
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
  void tool(const std::string& name, const std::string& body) {
    // The shebang and the 0755 mode are both needed for the fake tool to be executable by name.
    std::string p = dir.Write(name, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
  }
  // Returns one entry per line the fake tools appended. If no tool wrote the log, the file does
  // not exist and the result is empty.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream f(log);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  TempDir dir;
  std::string log;

 private:
  std::string oldPath_;
};

// With no arp-scan present, Scan pings every host and then parses `arp`. The result is sorted by
// IP, so .1 precedes .7 even though the arp output lists .7 first.
TEST_F(FakeTools, PingSweepThenArpTable) {
  tool("ping", "echo \"ping $*\" >> " + log);
  tool("arp", "printf '%s' '" + std::string(kLinuxArp) + "'");
  auto hosts = Scanner().Scan(base::Context(), "192.168.0.0/24");
  ASSERT_TRUE(hosts) << hosts.error().Message();
  EXPECT_EQ(*hosts, (std::vector<Host>{{"192.168.0.1", "00:11:22:33:44:66"},
                                       {"192.168.0.7", "00:11:22:33:44:55"}}));
  std::set<std::string> pinged;
  for (const auto& c : calls()) pinged.insert(c);
  // 254 = the 256 addresses of a /24 minus the network (.0) and broadcast (.255) addresses, each
  // pinged exactly once.
  EXPECT_EQ(pinged.size(), 254u);
  EXPECT_TRUE(pinged.count("ping -c 1 -W 0.8 -n 192.168.0.1"));
  EXPECT_TRUE(pinged.count("ping -c 1 -W 0.8 -n 192.168.0.254"));
  EXPECT_FALSE(pinged.count("ping -c 1 -W 0.8 -n 192.168.0.0"));
  EXPECT_FALSE(pinged.count("ping -c 1 -W 0.8 -n 192.168.0.255"));
}

// Every fake ping writes its own pid and then blocks for 30 s, so only cancellation can end the
// sweep before the 3 s bound.
TEST_F(FakeTools, CancellationStopsTheSweepAndKillsPings) {
  // Each ping records its pid, then hangs.
  tool("ping", "echo $$ >> " + log + "\nexec /bin/sleep 30");
  tool("arp", "true");
  auto start = std::chrono::steady_clock::now();
  auto hosts = Scanner().Scan(base::Context().WithTimeout(300ms), "10.1.2.0/24");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->empty());
  EXPECT_LT(took, 3s);
  auto pids = calls();
  EXPECT_FALSE(pids.empty());
  // Gives the kills a moment to take effect before `kill(pid, 0)` checks that no pid still names a
  // live process.
  std::this_thread::sleep_for(50ms);
  for (const auto& p : pids) EXPECT_NE(::kill(std::stoi(p), 0), 0) << "ping " << p << " survived";
}

TEST_F(FakeTools, ArpScanTakesPrecedence) {
  tool("arp-scan",
       "echo \"arp-scan $*\" >> " + log +
           "\nprintf '192.168.0.7\\t00:aa:00:aa:00:aa\\n192.168.0.3\\t00:bb:00:bb:00:bb\\n'");
  tool("arp", "printf '%s' '" + std::string(kLinuxArp) + "'");
  tool("ping", "echo ping >> " + log);
  auto hosts = Scanner().Scan(base::Context(), "192.168.0.0/24");
  ASSERT_TRUE(hosts);
  // arp-scan's rows are merged with the arp table. For .7, arp-scan's MAC replaces the one from
  // `arp`, and .1 comes only from `arp`.
  EXPECT_EQ(*hosts, (std::vector<Host>{{"192.168.0.1", "00:11:22:33:44:66"},
                                       {"192.168.0.3", "00:bb:00:bb:00:bb"},
                                       {"192.168.0.7", "00:aa:00:aa:00:aa"}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"arp-scan -q -x -r 2 192.168.0.0/24"}));  // no pings
}

// An arp-scan that exits non-zero counts as no result, so the ping sweep still runs. The arp
// failure is then returned as the error instead of an empty list.
TEST_F(FakeTools, SilentArpScanFallsBackAndArpFailureSurfaces) {
  tool("arp-scan", "exit 1");
  tool("ping", "echo ping >> " + log);
  tool("arp", "exit 3");
  auto hosts = Scanner().Scan(base::Context(), "192.168.5.0/24");
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().Message(), "exit status 3");
  EXPECT_EQ(calls().size(), 254u);  // the sweep ran
  EXPECT_EQ(
      Scanner().Scan(base::Context(), "not a cidr").error().Message().rfind("parse cidr: ", 0), 0u);
}

TEST(Process, RunCommandOutcomes) {
  EXPECT_EQ(*platform::RunCommand(base::Context(), {"/bin/echo", "a", "b c"}), "a b c\n");
  EXPECT_EQ(platform::RunCommand(base::Context(), {"/bin/sh", "-c", "exit 4"}).error().Message(),
            "exit status 4");
  EXPECT_EQ(platform::RunCommand(base::Context(), {"no-such-tool-xyz"}).error().Message(),
            "exec: \"no-such-tool-xyz\": executable file not found in $PATH");
  auto start = std::chrono::steady_clock::now();
  auto r = platform::RunCommand(base::Context().WithTimeout(100ms), {"/bin/sleep", "10"});
  // The message includes both the kill and the context reason; the 2 s bound shows the 10 s sleep
  // was cut short.
  EXPECT_EQ(r.error().Message(), "signal: killed: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Scan, Probe) {
  boost::asio::io_context io;
  // Port 0 asks the kernel for a free port, and local_endpoint reports the one chosen. Once the
  // acceptor is closed, the same port refuses connections, so the second Probe fails. An address
  // with no port also fails.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  uint16_t port = a.local_endpoint().port();
  EXPECT_TRUE(Probe("127.0.0.1:" + std::to_string(port), 1s));
  a.close();
  EXPECT_FALSE(Probe("127.0.0.1:" + std::to_string(port), 1s));
  EXPECT_FALSE(Probe("no-port", 1s));
}

}  // namespace
}  // namespace scan
