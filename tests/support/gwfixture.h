#pragma once
// A development gateway on loopback with certificates made on the spot, and a
// control client configured against it, each on its own io thread. Plus a logger
// that keeps lines for assertions.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/client.h"
#include "gateway/gateway.h"
#include "logger/logger.h"
#include "support/certs.h"
#include "support/rawpeer.h"
#include "support/tmpdir.h"

namespace testsupport {

class CaptureLog : public logger::Slogger {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Log(logger::Level level, std::string_view msg, std::span<const logger::Attr> attrs) override;
  std::vector<std::string> Lines() const;
  // Lines whose text contains every part.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) const;
  bool WaitFor(std::initializer_list<std::string_view> parts, size_t count,
               std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Shrunk protocol waits (x1/20), so reconnect and timeout tests take moments.
control::Timing FastTiming();

struct GatewayFixture {
  explicit GatewayFixture(gateway::Hooks hooks = {}, gateway::Options opts = {});
  ~GatewayFixture();

  // Client options pointing at the gateway, with the agent certificate.
  control::ClientOptions ClientOptions(int64_t clienteID = 42);
  // Starts client.Run on the client io thread.
  void StartClient(control::ClientOptions opts);
  void StopClient();
  // Opens a data stream for device on the customer's session, writes send,
  // half-closes, and returns every byte that comes back (or an error text).
  std::string ThroughStream(int64_t clienteID, uint32_t device, const std::string& send);

  TempDir dir;
  KeyCert ca, server, agent;
  std::string certFile, keyFile, caFile, serverCertFile, serverKeyFile;
  IoThread gwIO, clientIO;
  std::shared_ptr<gateway::Gateway> gw;
  CaptureLog gwLog, clientLog;
  std::shared_ptr<control::Client> client;
  base::Context clientCtx;
  std::future<base::Error> runResult;
};

}  // namespace testsupport
