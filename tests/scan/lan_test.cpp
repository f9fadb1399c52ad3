// A real scan of a test LAN: three hosts, each in a network namespace of its own,
// bridged to the scanning namespace. Host 3 ignores ping and is found through ARP;
// host 1 runs an eWeLink mDNS responder.

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/tmpdir.h"

namespace scan {
namespace {

std::string lanScript(const std::string& dump, const std::string& tools, const std::string& mdns) {
  std::string tag = "qn" + std::to_string(::getpid());
  return R"(set -e
tag=)" + tag +
         R"(
responder=
cleanup() {
  [ -n "$responder" ] && kill $responder 2>/dev/null
  for i in 1 2 3; do ip netns del $tag-h$i 2>/dev/null || true; done
}
trap cleanup EXIT
ip link set lo up
ip link add br0 type bridge
ip addr add 10.77.0.1/24 dev br0
ip link set br0 up
for i in 1 2 3; do
  ip netns add $tag-h$i
  ip link add v$i type veth peer name e$i netns $tag-h$i
  ip link set v$i master br0 up
  ip -n $tag-h$i link set lo up
  ip -n $tag-h$i link set e$i address 02:77:00:00:00:0$i
  ip -n $tag-h$i addr add 10.77.0.1$i/24 dev e$i
  ip -n $tag-h$i link set e$i up
done
ip netns exec $tag-h3 sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
sleep 1
echo "== sweep"
PATH=)" + tools +
         R"( )" + dump + R"( 10.77.0.0/24
ip neigh flush dev br0
echo "== arp-scan"
)" + dump +
         R"( 10.77.0.0/24
ip netns exec $tag-h1 )" +
         mdns + R"( respond 10.77.0.11 1000abcd > /dev/null &
responder=$!
sleep 0.5
echo "== mdns"
)" + mdns +
         R"( browse 10.77.0.11 10.77.0.12 10.77.0.13 fe80::1
echo "== mdns quiet"
)" + mdns +
         R"( browse 10.77.0.12 10.77.0.13
)";
}

TEST(ScanLAN, FindsTheLiveHostsByPingSweepAndByArpScan) {
  auto probe = testsupport::RunProcess({"unshare", "-n", "true"});
  if (probe.exitCode != 0) GTEST_SKIP() << "cannot create a network namespace: " << probe.err;
  // A PATH with ping and arp only (no arp-scan), for the sweep.
  testsupport::TempDir tools;
  for (std::string t : {"ping", "arp"}) {
    auto r = testsupport::RunProcess({"sh", "-c", "command -v " + t});
    ASSERT_EQ(r.exitCode, 0) << t << " is not installed";
    std::string target = r.out.substr(0, r.out.find('\n'));
    ASSERT_EQ(::symlink(target.c_str(), (tools / t).c_str()), 0);
  }
  bool haveArpScan = testsupport::RunProcess({"sh", "-c", "command -v arp-scan"}).exitCode == 0;
  std::string dump = testsupport::BuildDir() + "/tests/scan_dump";
  std::string mdns = testsupport::BuildDir() + "/tests/mdns_tool";
  auto r =
      testsupport::RunProcess({"unshare", "-n", "sh", "-c", lanScript(dump, tools.path(), mdns)});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string hosts =
      "10.77.0.11 02:77:00:00:00:01\n10.77.0.12 02:77:00:00:00:02\n10.77.0.13 02:77:00:00:00:03\n";
  EXPECT_EQ(r.out.substr(0, r.out.find("== arp-scan")), "== sweep\n" + hosts) << r.err;
  size_t arpScanAt = r.out.find("== arp-scan"), mdnsAt = r.out.find("== mdns\n");
  if (haveArpScan) {
    EXPECT_EQ(r.out.substr(arpScanAt, mdnsAt - arpScanAt), "== arp-scan\n" + hosts) << r.err;
  }
  // The responder in host 1 is found at its address; without one, nothing.
  EXPECT_EQ(r.out.substr(mdnsAt), "== mdns\n1000abcd 10.77.0.11\n== mdns quiet\n") << r.err;
}

}  // namespace
}  // namespace scan
