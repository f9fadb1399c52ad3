// The control client against the development gateway, over TLS on loopback, with
// the protocol's waits shrunk twentyfold.

#include "control/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <regex>

#include "base/context_asio.h"
#include "support/gwfixture.h"
#include "support/tcpserver.h"

namespace control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::GatewayFixture;

// Counts the lines that contain part as a substring, a line counting once however many times it
// matches, and reports whether at least count of them do.
bool hasLine(const std::vector<std::string>& lines, const std::string& part, size_t count = 1) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n >= count;
}

TEST(Client, StateBeforeFirstConnection) {
  GatewayFixture f;
  // NewClient builds the client without running it, so State shows the zero time_point for
  // ConnectedSince and an empty LastErr.
  auto c = Client::NewClient(f.clientIO.io().get_executor(), f.ClientOptions());
  auto st = c->State();
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.ConnectedSince, std::chrono::system_clock::time_point{});
  EXPECT_EQ(st.LastErr, "");
  // Nothing to release before any session: no error, nothing sent.
  EXPECT_FALSE(c->ReleasePortSync(1));
}

TEST(Client, HelloThenRequests) {
  GatewayFixture f;
  auto opts = f.ClientOptions(42);
  // An empty Hostname is dropped from the hello line entirely, as the check of lines[0] shows.
  opts.Hostname = "";
  f.StartClient(opts);
  // RequestPortSync blocks the test thread until an answer comes. It is given a root Context that
  // never ends, so only the client's own waits can stop it.
  auto pa = f.client->RequestPortSync(base::Context(), 7);
  ASSERT_TRUE(pa) << pa.error().Message();
  EXPECT_EQ(pa->deviceID, 7);
  EXPECT_GT(pa->publicPort, 0);
  EXPECT_EQ(pa->publicHost, "127.0.0.1");
  auto again = f.client->RequestPortSync(base::Context(), 7);  // same device, same port
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicPort, pa->publicPort);
  // The gateway gives the same public port for the same device, but the client sends the second
  // request under a new id.
  EXPECT_NE(again->id, pa->id);
  auto tun = f.client->RequestHTTPSTunnelSync(base::Context(), 1);
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->publicURL, "https://c42-1.localhost:8443");
  EXPECT_EQ(tun->sni, "c42-1.localhost");
  auto lines = f.gw->Received();
  ASSERT_GE(lines.size(), 4u);
  // Messages are numbered from 1: the hello takes id 1 and the first request id 2.
  EXPECT_EQ(lines[0],
            "{\"type\":\"hello\",\"id\":1,\"cliente_id\":42,\"mac\":\"02:00:00:00:00:01\","
            "\"version\":\"test\"}");  // no hostname key when it is empty
  EXPECT_EQ(lines[1], "{\"type\":\"request_port\",\"id\":2,\"device_id\":7,\"mode\":\"tcp\"}");
  auto st = f.client->State();
  EXPECT_TRUE(st.Connected);
  EXPECT_NE(st.ConnectedSince, std::chrono::system_clock::time_point{});
  // Every answered request has been removed from the pending table.
  EXPECT_EQ(f.client->PendingRequests(), 0u);
}

TEST(Client, ReconnectWaitsGrowAndNeverReset) {
  // Nothing listens on the port: every attempt fails at the dial.
  asio::io_context io;
  // Binding to port 0 picks a free loopback port, and closing the acceptor at once leaves nothing
  // listening there, so each dial is refused.
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  uint16_t port = a.local_endpoint().port();
  a.close();
  GatewayFixture f;
  auto opts = f.ClientOptions();
  opts.ServerAddr = "127.0.0.1:" + std::to_string(port);
  f.StartClient(opts);
  ASSERT_TRUE(f.clientLog.WaitFor({"conn caiu, reconectando"}, 7, 5s));
  f.StopClient();
  std::vector<std::string> waits;
  // Captures the in= field, the wait before the next attempt, written in compact duration form.
  std::regex in(" in=([0-9a-zµ.]+)");
  for (const auto& l : f.clientLog.Matching({"level=WARN", "conn caiu, reconectando"})) {
    std::smatch m;
    if (std::regex_search(l, m, in)) waits.push_back(m[1]);
    EXPECT_NE(
        l.find("err=\"dial 127.0.0.1:" + std::to_string(port) + ": connect: connection refused\""),
        std::string::npos)
        << l;
  }
  ASSERT_GE(waits.size(), 7u);
  // 1, 2, 4, 8, 15, 15 s scaled by 1/20.
  std::vector<std::string> want = {"50ms", "100ms", "200ms", "400ms", "750ms", "750ms", "750ms"};
  waits.resize(7);
  EXPECT_EQ(waits, want);
  // Stopping the client ends Run with a cancellation error, and LastErr still holds the last dial
  // failure.
  EXPECT_TRUE(f.runResult.get().Is(std::errc::operation_canceled));
  EXPECT_EQ(f.client->State().LastErr,
            "dial 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(Client, LastErrKeepsTheFirst120Bytes) {
  GatewayFixture f;
  auto opts = f.ClientOptions();
  // A port of 300 nines is not valid, so the dial fails with an error text longer than 120 bytes.
  opts.ServerAddr = "127.0.0.1:" + std::string(300, '9');  // no such service
  f.StartClient(opts);
  ASSERT_TRUE(f.clientLog.WaitFor({"conn caiu"}, 1, 5s));
  auto st = f.client->State();
  // State keeps only the first 120 bytes of the error, while the log line checked below keeps all
  // of it.
  EXPECT_EQ(st.LastErr.size(), 120u);
  EXPECT_EQ(st.LastErr.rfind("dial 127.0.0.1:999", 0), 0u);
  auto line = f.clientLog.Matching({"conn caiu"})[0];
  EXPECT_GT(line.size(), 300u);  // the log carries it whole
}

TEST(Client, ServerErrorFailsTheRequestAtOnce) {
  gateway::Hooks hooks;
  // A hook returning true has handled the message itself. Returning false leaves the message to
  // the gateway's own handling, which is how hello still gets its welcome here.
  hooks.onMessage = [](std::shared_ptr<gateway::AgentSession> a,
                       const Codec::Peeked& p) -> asio::awaitable<bool> {
    if (p.type == "request_https_tunnel" || p.type == "request_port") {
      // The Error reply reuses the request's id, so the client fails just that request.
      std::string line = Encode(Error{p.id, "denied", "sem vaga"});
      co_await a->Send(std::move(line));
      co_return true;
    }
    co_return false;
  };
  GatewayFixture f(hooks);
  f.StartClient(f.ClientOptions());
  auto start = std::chrono::steady_clock::now();
  auto tun = f.client->RequestHTTPSTunnelSync(base::Context(), 1);
  ASSERT_FALSE(tun);
  EXPECT_EQ(tun.error().Message(), "server rejeitou request_https_tunnel");
  auto port = f.client->RequestPortSync(base::Context(), 1);
  EXPECT_EQ(port.error().Message(), "server rejeitou request_port");
  // Both requests together take under 600ms, showing the error reply ends each one at once instead
  // of it waiting for an answer timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);  // well within the answer wait
  EXPECT_TRUE(f.clientLog.WaitFor(
      {"level=WARN", "erro do servidor", "code=denied", "msg=\"sem vaga\""}, 2, 1s));
  // A server error fails only the request; the session is not dropped.
  EXPECT_TRUE(f.client->State().Connected);  // the session stays up
}

TEST(Client, AnswersMatchByIdOnlyAndOddMessages) {
  gateway::Hooks hooks;
  hooks.onMessage = [](std::shared_ptr<gateway::AgentSession> a,
                       const Codec::Peeked& p) -> asio::awaitable<bool> {
    if (p.type == "hello") {
      // The two welcomes make OnSessionStart run twice. The unsolicited pong is logged as unknown,
      // and the PortAssigned with id 999 matches no pending request.
      std::vector<std::string> lines = {
          Encode(Welcome{0, "s1", 1}), Encode(Welcome{0, "s1", 2}),  // twice: the hook runs twice
          EncodePong(5), Encode(PortAssigned{999, 1, 1, "x"}),       // nobody waits for 999
      };
      for (auto& l : lines) co_await a->Send(l);
      co_return true;
    }
    if (p.type == "request_port") {
      // The answer names device 12345 for a request made for device 1, yet the client accepts it,
      // because answers are matched only by id.
      std::string line = Encode(PortAssigned{p.id, 12345, 30001, "gw.example"});
      co_await a->Send(std::move(line));
      co_return true;
    }
    co_return false;
  };
  GatewayFixture f(hooks);
  std::atomic<int> sessionStarts{0};
  auto opts = f.ClientOptions();
  // OnSessionStart is a coroutine run for each welcome the client receives.
  opts.OnSessionStart = [&]() -> asio::awaitable<void> {
    sessionStarts++;
    co_return;
  };
  f.StartClient(opts);
  auto pa = f.client->RequestPortSync(base::Context(), 1);
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->deviceID, 12345);  // returned unchanged
  EXPECT_EQ(pa->publicPort, 30001);
  EXPECT_TRUE(f.clientLog.WaitFor({"level=WARN", "mensagem desconhecida", "type=pong"}, 1, 1s));
  // Polls for at most 100 × 5ms = 500ms, since the second start may come after the request has
  // already returned.
  for (int i = 0; i < 100 && sessionStarts < 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sessionStarts, 2);
  // No log line mentions 999, so the stray answer was dropped silently.
  EXPECT_TRUE(f.clientLog.Matching({"999"}).empty());  // dropped without a line
}

TEST(Client, RequestWhileReconnecting) {
  GatewayFixture f;
  f.StartClient(f.ClientOptions());
  ASSERT_TRUE(f.client->RequestPortSync(base::Context(), 3));
  // The gateway goes away: the client keeps reconnecting.
  auto gw = f.gw;
  // Stop is posted to run on the gateway's own io context, and the copied shared_ptr keeps the
  // gateway alive inside the lambda.
  f.gwIO.Post([gw] { gw->Stop(); });
  // Two "conn caiu" lines show the client noticed the loss and is already retrying.
  ASSERT_TRUE(f.clientLog.WaitFor({"conn caiu"}, 2, 3s));
  auto pending =
      std::async(std::launch::async, [&] { return f.client->RequestPortSync(base::Context(), 3); });
  std::this_thread::sleep_for(100ms);
  f.gwIO.Post([gw] {
    // Listen returns an Error that is empty on success, and only then is Start called.
    if (!gw->Listen()) gw->Start();
  });
  auto pa = pending.get();
  ASSERT_TRUE(pa) << pa.error().Message();
  // Ids keep rising across sessions.
  auto lines = f.gw->Received();
  // Ids are not reset per session: the first session used 1 and 2, so the next hello gets 3.
  EXPECT_TRUE(hasLine(lines, "\"type\":\"hello\",\"id\":1,"));
  EXPECT_TRUE(hasLine(lines, "\"type\":\"hello\",\"id\":3,"));
}

TEST(Client, RequestWaitsEndWithTheRightErrors) {
  gateway::Hooks hooks;
  hooks.onMessage = [](std::shared_ptr<gateway::AgentSession>,
                       const Codec::Peeked& p) -> asio::awaitable<bool> {
    // Hello still gets its default welcome, so a session exists but no request is ever answered.
    co_return p.type != "hello";  // never answers requests
  };
  {
    GatewayFixture f(hooks);
    f.StartClient(f.ClientOptions());
    auto pa = f.client->RequestPortSync(base::Context(), 1);
    // With a session but no answer, the request ends on the client's own answer timeout.
    EXPECT_EQ(pa.error().Message(), "timeout aguardando port_assigned");
    base::Context ctx = base::Context().WithCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // Cancelling the caller's context after 100ms ends the wait well before the answer timeout,
    // and the request reports the context's own message.
    auto tun = f.client->RequestHTTPSTunnelSync(ctx, 1);
    canceller.join();
    EXPECT_EQ(tun.error().Message(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
    // Both the timed-out and the cancelled request were removed from the pending table.
    EXPECT_EQ(f.client->PendingRequests(), 0u);  // given-up requests leave nothing behind
  }
  {
    // No session at all: the wait for one ends the request.
    GatewayFixture f;
    auto opts = f.ClientOptions();
    // Nothing accepts at this address, so no session ever starts.
    opts.ServerAddr = "127.0.0.1:1";
    f.StartClient(opts);
    auto pa = f.client->RequestPortSync(base::Context(), 1);
    // Without a session the request waits for one under its own deadline, and fails with that
    // wait's message wrapping the context error.
    EXPECT_EQ(pa.error().Message(), "aguardando conexão com o servidor: context deadline exceeded");
  }
}

TEST(Client, CancellingRunEndsItPromptly) {
  GatewayFixture f;
  f.StartClient(f.ClientOptions());
  ASSERT_TRUE(f.client->RequestPortSync(base::Context(), 1));
  auto start = std::chrono::steady_clock::now();
  // clientCtx is the context Run was started with, so cancelling it must end Run, here within
  // 500ms.
  f.clientCtx.Cancel();
  ASSERT_EQ(f.runResult.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.runResult.get().Is(std::errc::operation_canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // Once Run has ended, State reports no connection.
  EXPECT_FALSE(f.client->State().Connected);
  // After the session: release goes to the old stream and fails with its error.
  EXPECT_TRUE(f.client->ReleasePortSync(1));
}

// Echoes what a device stream sends, then half-closes.
asio::awaitable<void> echo(asio::ip::tcp::socket s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Any read error, EOF included, ends the echo loop.
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  }
  // Half-closing the send side lets the other end read EOF after all echoed bytes.
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
}

// Builds a DialFunc that opens a loopback TCP connection to port for every device id and wraps it
// with proxy::FromTcp. When seen is given, it records each requested id, so the vector must
// outlive the client's use of the function.
DialFunc dialTo(uint16_t port, std::vector<uint32_t>* seen = nullptr) {
  return
      [port, seen](uint32_t device) -> asio::awaitable<base::Result<std::unique_ptr<proxy::Conn>>> {
        if (seen) seen->push_back(device);
        asio::ip::tcp::socket s(co_await asio::this_coro::executor);
        auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port},
                                             asio::as_tuple(asio::use_awaitable));
        // A failed connect becomes an Error made of "connect: " and the system message.
        if (ec) co_return base::Error::New("connect: " + ec.message());
        co_return proxy::FromTcp(std::move(s));
      };
}

TEST(DataStreams, TwoHundredParallelStreamsToOneDevice) {
  testsupport::LoopbackServer echoer(echo);
  GatewayFixture f;
  auto opts = f.ClientOptions(5);
  opts.DialDevice = dialTo(echoer.port());
  f.StartClient(opts);
  ASSERT_TRUE(f.client->RequestPortSync(base::Context(), 300));
  // The agent is looked up by the cliente id 5 given to ClientOptions.
  auto agent = f.gw->Agent(5);
  ASSERT_TRUE(agent);
  auto done = asio::co_spawn(
      f.gwIO.io(),
      [agent]() -> asio::awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<std::shared_ptr<mux::Stream>> streams;
        for (int i = 0; i < 200; i++) {
          // All 200 streams are opened before any data is written, so all of them are open at the
          // same time.
          auto st = co_await agent->OpenDataStream(300);
          if (!st) co_return -1;
          streams.push_back(*st);
        }
        int ok = 0;
        for (int i = 0; i < 200; i++) {
          std::string msg = "stream " + std::to_string(i);
          msg += " says hi";
          // Write yields an error value that is false when empty, so a failed write skips the
          // stream without counting it.
          if (co_await streams[i]->Write(asio::buffer(msg))) continue;
          std::string got(msg.size(), '\0');
          size_t n = 0;
          // Read may return fewer bytes than asked, so the loop keeps reading until the whole
          // message is back or a read fails.
          while (n < got.size()) {
            auto r = co_await streams[i]->Read(asio::buffer(got.data() + n, got.size() - n));
            if (!r) break;
            n += *r;
          }
          ok += got == msg;
          streams[i]->Close();
        }
        co_return ok;
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), 200);
  // Each stream caused its own dial, so the echo server accepted 200 connections.
  EXPECT_EQ(echoer.accepted(), 200);  // each stream its own device connection
}

TEST(DataStreams, HeaderAndDialOutcomes) {
  testsupport::LoopbackServer echoer(echo);
  GatewayFixture f;
  std::vector<uint32_t> seen;
  auto opts = f.ClientOptions(6);
  opts.DialDevice = dialTo(echoer.port(), &seen);
  f.StartClient(opts);
  ASSERT_TRUE(f.client->RequestPortSync(base::Context(), 1));
  auto agent = f.gw->Agent(6);
  // Header 0xFFFFFFFF names device 4294967295; bytes after it reach the device first.
  auto r = asio::co_spawn(
      f.gwIO.io(),
      [agent]() -> asio::awaitable<std::string> {
        // A raw session stream, unlike OpenDataStream, lets the test write the four-byte device
        // header itself, with payload following in the same write.
        auto st = co_await agent->Session()->Open();
        std::string first = std::string("\xff\xff\xff\xff", 4) + "first bytes";
        co_await (*st)->Write(asio::buffer(first));
        // 11 is the length of "first bytes", the payload echoed back once the client has consumed
        // the header.
        std::string got(11, '\0');
        size_t n = 0;
        while (n < got.size()) {
          auto rr = co_await (*st)->Read(asio::buffer(got.data() + n, got.size() - n));
          if (!rr) break;
          n += *rr;
        }
        (*st)->Close();
        // A stream closed after 2 header bytes: no dial.
        auto st2 = co_await agent->Session()->Open();
        // Only two of the four header bytes are sent before closing, so the client's header read
        // fails and logs at DEBUG without dialing.
        co_await (*st2)->Write(asio::buffer("\x00\x00", 2));
        (*st2)->Close();
        co_return got;
      },
      asio::use_future);
  EXPECT_EQ(r.get(), "first bytes");
  EXPECT_TRUE(f.clientLog.WaitFor({"level=DEBUG", "read hdr falhou"}, 1, 2s));
  // Only the first stream reached DialDevice, so seen holds a single id.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], 4294967295u);
}

TEST(DataStreams, RefusedDeviceGetsOneWarningAndNoBytes) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  // As in the reconnect test, the closed acceptor leaves a loopback port that refuses connections.
  uint16_t closed = a.local_endpoint().port();
  a.close();
  GatewayFixture f;
  auto opts = f.ClientOptions(8);
  opts.DialDevice = dialTo(closed);
  f.StartClient(opts);
  ASSERT_TRUE(f.client->RequestPortSync(base::Context(), 1));
  auto agent = f.gw->Agent(8);
  auto r = asio::co_spawn(
      f.gwIO.io(),
      [agent]() -> asio::awaitable<std::string> {
        auto st = co_await agent->OpenDataStream(300);
        char c;
        // With the dial refused, the client closes the stream without sending any byte, so the
        // gateway's first read reports EOF.
        auto rr = co_await (*st)->Read(asio::buffer(&c, 1));
        co_return rr ? "got a byte" : rr.error().Message();
      },
      asio::use_future);
  EXPECT_EQ(r.get(), "EOF");
  auto warns = f.clientLog.Matching({"level=WARN", "dial local falhou", "device_id=300"});
  // The single refused dial produces exactly one warning naming the device.
  EXPECT_EQ(warns.size(), 1u);
}

}  // namespace
}  // namespace control
