#include <gtest/gtest.h>
#include <unistd.h>

#include "app/cli.h"
#include "auth/auth.h"
#include "logger/logger.h"
#include "support/tmpdir.h"

namespace app {
namespace {

TEST(Must, PrintsOneLineAndExitsOne) {
  must("nothing", base::Error());  // returns
  testsupport::TempDir dir;
  std::string missing = dir / "ca.pem";
  auto tls = auth::ClientTLSConfig(missing, missing, missing, "gw");
  EXPECT_EXIT(must("montar TLS", tls.error()), ::testing::ExitedWithCode(1),
              "^ERRO: montar TLS: carregar cert/key cliente: open " + missing +
                  ": no such file or directory\n$");
}

TEST(LoggerFanOut, FailedStandardErrorKeepsLineOutOfRing) {
  // In a child process: with standard error closed, a logged line never reaches
  // the ring.
  EXPECT_EXIT(
      {
        close(2);
        logger::Default().Error("perdida");
        std::_Exit(logger::Recent(0).empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace app
