/*
 * Tests the per-device state kept under cfg.StateDir/devices: a target file per device number, the
 * tunnel_me marker beside it, and an update breaker that lives in memory and is keyed by number.
 * Each fixture starts with a fresh temp dir in which the state dir does not exist yet, so the
 * first write has to create the directories, and reads before that point must create nothing.
 */
#include "app/devstate.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/tmpdir.h"

namespace app {
namespace {

using testsupport::TempDir;

class DevState : public ::testing::Test {
 protected:
  // The state dir sits inside the temp dir but is not created, so writeDeviceTarget has to create
  // both state and state/devices itself.
  DevState() { cfg.StateDir = dir / "state"; }
  TempDir dir;
  config::Client cfg;
};

TEST_F(DevState, TargetsRoundTrip) {
  EXPECT_EQ(readDeviceTarget(cfg, 5), "");        // no devices directory
  EXPECT_FALSE(platform::Exists(dir / "state"));  // reading creates nothing
  writeDeviceTarget(cfg, 5, "192.168.0.20:80");
  // Writing the same target twice leaves a single file holding the value once, so the write
  // replaces the file rather than appending to it.
  writeDeviceTarget(cfg, 5, "192.168.0.20:80");
  EXPECT_EQ(testsupport::ReadAll(dir / "state/devices/5"), "192.168.0.20:80");
  EXPECT_EQ(testsupport::FileMode(dir / "state/devices"), 0700u);
  EXPECT_EQ(testsupport::FileMode(dir / "state/devices/5"), 0600u);
  EXPECT_EQ(*platform::ReadDirNames(dir / "state/devices"), std::vector<std::string>{"5"});
  // Device number 0 is stored like any other number.
  writeDeviceTarget(cfg, 0, "127.0.0.1:22");
  EXPECT_EQ(testsupport::ReadAll(dir / "state/devices/0"), "127.0.0.1:22");
  // Whitespace and the trailing newline around a stored target are trimmed on read.
  dir.Write("state/devices/9", "  10.0.0.5:80\n");
  EXPECT_EQ(readDeviceTarget(cfg, 9), "10.0.0.5:80");
  EXPECT_EQ(readDeviceTarget(cfg, 10), "");
}

TEST_F(DevState, WriteFailureIsIgnored) {
  // With state as a regular file the devices directory cannot be created; the write drops the
  // error and a later read gives "".
  dir.Write("state", "a file, not a directory");
  writeDeviceTarget(cfg, 1, "x:1");  // must not throw or crash
  EXPECT_EQ(readDeviceTarget(cfg, 1), "");
}

TEST_F(DevState, Markers) {
  EXPECT_EQ(caminhoTunnelMeAtendido(cfg, 3), dir / "state/devices/3.tunnel_me");
  EXPECT_FALSE(jaAtendeuTunnelMe(cfg, 3));
  limparTunnelMeAtendido(cfg, 3);  // silent when missing
  marcarTunnelMeAtendido(cfg, 3);
  EXPECT_TRUE(jaAtendeuTunnelMe(cfg, 3));
  EXPECT_EQ(testsupport::ReadAll(caminhoTunnelMeAtendido(cfg, 3)), "1");
  EXPECT_EQ(testsupport::FileMode(caminhoTunnelMeAtendido(cfg, 3)), 0600u);
  limparTunnelMeAtendido(cfg, 3);
  EXPECT_FALSE(jaAtendeuTunnelMe(cfg, 3));
}

// The breaker does not take cfg, so its state is process-wide; the test leaves 77 closed again at
// the end.
TEST(UpdateBreaker, OpensAndCloses) {
  EXPECT_FALSE(isUpdateBreakerOpen(77));
  setUpdateBreaker(77, true);
  EXPECT_TRUE(isUpdateBreakerOpen(77));
  EXPECT_FALSE(isUpdateBreakerOpen(78));
  setUpdateBreaker(77, false);
  EXPECT_FALSE(isUpdateBreakerOpen(77));
}

}  // namespace
}  // namespace app
