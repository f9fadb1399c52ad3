// Reads the real interface table inside a network namespace built for the test.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/tmpdir.h"

namespace scan {
namespace {

TEST(InterfaceTableNetns, ReadsKernelOrderFlagsAndAddresses) {
  std::string dump = testsupport::BuildDir() + "/tests/netif_dump";
  // A veth pair's peer is created first and so gets the lower index: x0 before x1,
  // y0 before y1.
  std::string script = R"(set -e
ip link set lo up
ip link add x1 type veth peer name x0
ip link add y1 type veth peer name y0
ip link set x0 address 02:00:00:00:00:10
ip link set x1 address 02:00:00:00:00:11
ip link set y0 address 02:00:00:00:00:20
ip link set y1 address 02:00:00:00:00:21
ip addr add 10.1.2.3/8 dev x0
ip addr add 192.168.5.10/25 dev x0
ip addr add 172.16.9.9/24 dev x1
ip addr add 169.254.1.1/16 dev y0
ip addr add 192.168.5.20/24 dev y0
ip -6 addr add fd00::1/64 dev y0 nodad
ip link set x0 up
ip link set y0 up
exec "$0"
)";
  auto probe = testsupport::RunProcess({"unshare", "-n", "true"});
  if (probe.exitCode != 0) GTEST_SKIP() << "cannot create a network namespace: " << probe.err;
  auto r = testsupport::RunProcess({"unshare", "-n", "sh", "-c", script, dump});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "if lo up loopback mac= v4=127.0.0.1/8\n"
            "if x0 up mac=02:00:00:00:00:10 v4=10.1.2.3/8,192.168.5.10/25\n"
            "if x1 down mac=02:00:00:00:00:11 v4=172.16.9.9/24\n"
            "if y0 up mac=02:00:00:00:00:20 v4=169.254.1.1/16,192.168.5.20/24\n"
            "if y1 down mac=02:00:00:00:00:21 v4=\n"
            "ip 10.1.2.3\n"
            "mac 02:00:00:00:00:10\n"
            "subnet 10.1.2.0/24\n"
            "subnet 192.168.5.0/24\n"
            "subnet 192.168.5.0/24\n");
}

}  // namespace
}  // namespace scan
