/*
 * Test support around a live gateway. CaptureLog stores each formatted log line under a mutex so
 * assertions can search or poll it from any thread. GatewayFixture writes fresh certificates to a
 * temp dir, starts a gateway on loopback on its own io thread, and can run a control client
 * against it on a second io thread. ThroughStream drives a data stream from the gateway side and
 * blocks on the result. The order is construct, then StartClient with ClientOptions, then
 * StopClient or destruction.
 */
#include "support/gwfixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace testsupport {

using namespace std::chrono_literals;

void CaptureLog::Log(logger::Level level, std::string_view msg,
                     std::span<const logger::Attr> attrs) {
  std::string line = logger::FormatLine(std::chrono::system_clock::now(), level, msg, attrs);
  // Drops FormatLine's final character, its line terminator, so stored lines can be matched
  // without it.
  line.pop_back();
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> CaptureLog::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

// Works on a snapshot from Lines, so the lock is not held while filtering. An empty parts list
// matches every line.
std::vector<std::string> CaptureLog::Matching(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

// Polls every 5 ms. A count of 0 succeeds at once. The final check after the loop catches a line
// that arrived during the last sleep.
bool CaptureLog::WaitFor(std::initializer_list<std::string_view> parts, size_t count,
                         std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Matching(parts).size() >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return Matching(parts).size() >= count;
}

control::Timing FastTiming() {
  control::Timing t;
  t.Dial = 1s;
  t.Handshake = 1500ms;
  t.Ready = 750ms;
  t.Answer = 750ms;
  t.FirstRetry = 50ms;
  t.MaxRetry = 750ms;
  return t;
}

// Members are initialised in declaration order, and ca is declared before server and agent, which
// MakeLeaf signs with it.
GatewayFixture::GatewayFixture(gateway::Hooks hooks, gateway::Options opts)
    : ca(MakeCA("fixture CA")),
      server(MakeLeaf(ca, "gateway", {"DNS:localhost", "IP:127.0.0.1"}, "server")),
      agent(MakeLeaf(ca, "agent", {}, "client")) {
  certFile = dir.Write("agent.pem", agent.certPEM);
  keyFile = dir.Write("agent.key", agent.keyPEM);
  caFile = dir.Write("ca.pem", ca.certPEM);
  serverCertFile = dir.Write("server.pem", server.certPEM);
  serverKeyFile = dir.Write("server.key", server.keyPEM);
  auto tls = gateway::ServerTLS(serverCertFile, serverKeyFile, caFile);
  if (!tls) throw std::runtime_error(tls.error().Message());
  // The fixture always logs the gateway into gwLog, overriding any log set in the passed options.
  opts.log = &gwLog;
  gw = gateway::Gateway::New(gwIO.io().get_executor(), opts, *tls, std::move(hooks));
  // Listen must succeed before Start; a failure aborts construction with an exception.
  if (auto e = gw->Listen()) throw std::runtime_error(e.Message());
  gw->Start();
}

GatewayFixture::~GatewayFixture() {
  StopClient();
  // Stop runs on the gateway's io thread. The copied shared_ptr keeps the gateway alive until the
  // posted task has run, and the short sleep gives it time to run.
  auto g = gw;
  gwIO.Post([g] { g->Stop(); });
  std::this_thread::sleep_for(10ms);
}

control::ClientOptions GatewayFixture::ClientOptions(int64_t clienteID) {
  control::ClientOptions o;
  o.ServerAddr = "127.0.0.1:" + std::to_string(gw->Port());
  auto tls = auth::ClientTLSConfig(certFile, keyFile, caFile, "127.0.0.1");
  if (!tls) throw std::runtime_error(tls.error().Message());
  o.TLSConfig = *tls;
  o.ClienteID = clienteID;
  o.Mac = "02:00:00:00:00:01";
  o.Hostname = "agent-host";
  o.Version = "test";
  o.Logger = &clientLog;
  o.timing = FastTiming();
  return o;
}

void GatewayFixture::StartClient(control::ClientOptions opts) {
  client = control::Client::NewClient(clientIO.io().get_executor(), std::move(opts));
  // A fresh cancellable context each time, which StopClient cancels to end Run.
  clientCtx = base::Context().WithCancel();
  runResult = boost::asio::co_spawn(clientIO.io(), client->Run(clientCtx), boost::asio::use_future);
}

std::string GatewayFixture::ThroughStream(int64_t clienteID, uint32_t device,
                                          const std::string& send) {
  auto agent = gw->Agent(clienteID);
  if (!agent) return "<no agent>";
  auto fut = boost::asio::co_spawn(
      gwIO.io(),
      [agent, device, send]() -> boost::asio::awaitable<std::string> {
        auto st = co_await agent->OpenDataStream(device);
        if (!st) co_return st.error().Message();
        // Close after the write signals end of input to the peer. The loop then reads until Read
        // reports an error, collecting every byte returned.
        co_await (*st)->Write(boost::asio::buffer(send));
        (*st)->Close();
        std::string out;
        std::vector<char> buf(65536);
        for (;;) {
          auto r = co_await (*st)->Read(boost::asio::buffer(buf));
          if (!r) break;
          out.append(buf.data(), *r);
        }
        co_return out;
      },
      boost::asio::use_future);
  // A stuck stream yields "<timeout>" instead of hanging the test.
  if (fut.wait_for(20s) != std::future_status::ready) return "<timeout>";
  return fut.get();
}

void GatewayFixture::StopClient() {
  if (!client) return;
  clientCtx.Cancel();
  // Waits up to 5 s for Run to finish after cancellation. This is a no-op if StartClient was never
  // called.
  if (runResult.valid()) runResult.wait_for(5s);
}

}  // namespace testsupport
