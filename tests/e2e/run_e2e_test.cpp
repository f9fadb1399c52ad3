// The real `quillnet run` against the development gateway. Each case runs inside
// a fresh network namespace with only loopback: the test binary re-executes
// itself under `unshare -n` and the inner copy does the work.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>

#include "support/gwfixture.h"
#include "support/tcpserver.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::GatewayFixture;

bool inNamespace() {
  return std::getenv("QUILLNET_IN_NETNS") != nullptr;
}

// Runs the DISABLED_ twin of the current test inside a new network namespace.
void runInNamespace(const std::string& inner) {
  // Probe first: where the host cannot create a network namespace (for example, without the needed
  // privilege), the outer test is skipped rather than failed.
  auto probe = testsupport::RunProcess({"unshare", "-n", "true"});
  if (probe.exitCode != 0) GTEST_SKIP() << "cannot create a network namespace: " << probe.err;
  std::string self = testsupport::BuildDir() + "/tests/test_e2e";
  // The test binary re-executes itself inside a new network namespace. Loopback starts down there,
  // so sh brings lo up and then execs "$@", where "sh" fills $0. The DISABLED_ prefix keeps inner
  // cases out of normal runs, so --gtest_also_run_disabled_tests is needed, and the filter picks
  // exactly one of them.
  auto r = testsupport::RunProcess(
      {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh", self,
       "--gtest_also_run_disabled_tests", "--gtest_filter=RunInner.DISABLED_" + inner},
      {{"QUILLNET_IN_NETNS", "1"}});
  // The child's stdout and stderr are printed only when the inner run fails.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // An exit code of 0 alone would also pass when the filter matched nothing; the "1 test" summary
  // proves the inner case really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Each outer case only forwards its own name, which must match a RunInner.DISABLED_ case below.
TEST(RunE2E, RelaysToStoredTargets) {
  runInNamespace("RelaysToStoredTargets");
}
TEST(RunE2E, HelloCarriesClienteTxt) {
  runInNamespace("HelloCarriesClienteTxt");
}
TEST(RunE2E, StopsCleanlyOnSignals) {
  runInNamespace("StopsCleanlyOnSignals");
}
TEST(RunE2E, SystemdNotify) {
  runInNamespace("SystemdNotify");
}

// A TCP echo service that first says which device it is.
testsupport::LoopbackServer::Handler greetingEcho(std::string hello) {
  // The handler writes the greeting first, then echoes each read until a read error, end of stream
  // included. Write errors are swallowed by as_tuple.
  return [hello](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                 asio::as_tuple(asio::use_awaitable));
    }
    // A half-close after the peer's end of stream lets a reader on the far side of the tunnel see
    // the stream end.
    s.shutdown(tcp::socket::shutdown_send);
  };
}

// Writes an agent.yaml that points at the fixture gateway with the fixture's certificates and a
// state directory inside the fixture dir. Start then launches `quillnet run` with the extra
// environment.
struct Agent {
  Agent(GatewayFixture& f, const std::string& serverAddr, int64_t clienteID = 5,
        std::map<std::string, std::string> env = {}) {
    state = f.dir / "state";
    cfg = f.dir.Write("agent.yaml", "server_addr: " + serverAddr + "\ncliente_id: " +
                                        std::to_string(clienteID) + "\ncert_file: " + f.certFile +
                                        "\nkey_file: " + f.keyFile + "\nca_file: " + f.caFile +
                                        "\nstate_dir: " + state + "\nlog_level: debug\n");
    this->env = std::move(env);
  }
  std::unique_ptr<Child> Start() {
    return std::make_unique<Child>(
        std::vector<std::string>{testsupport::QuillnetBinary(), "run", "--config", cfg}, env);
  }
  std::string state, cfg;
  std::map<std::string, std::string> env;
};

// Polls 500 times at 10 ms, about 5 s in all, until the gateway reports an agent under that
// cliente id.
bool waitAgent(GatewayFixture& f, int64_t cliente) {
  for (int i = 0; i < 500; i++) {
    if (f.gw->Agent(cliente)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunInner, DISABLED_RelaysToStoredTargets) {
  ASSERT_TRUE(inNamespace());
  testsupport::LoopbackServer device7(greetingEcho("device7:"));
  GatewayFixture f;
  Agent a(f, "127.0.0.1:" + std::to_string(f.gw->Port()));
  // The state file for device 7 holds "host:port" and a newline; it must exist before Start.
  f.dir.Write("state/devices/7", "127.0.0.1:" + std::to_string(device7.port()) + "\n");
  auto p = a.Start();
  ASSERT_TRUE(waitAgent(f, 5)) << p->Err();
  // 3 << 20 is 3,145,728 bytes. The byte pattern i*131 + i/7, truncated to char, includes zero
  // bytes and does not repeat with a short period.
  std::string payload(3 << 20, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 131 + i / 7);
  // EXPECT_TRUE on == avoids printing 3 MiB strings on failure. The reply must be the greeting
  // followed by the exact echo.
  EXPECT_TRUE(f.ThroughStream(5, 7, payload) == "device7:" + payload);
  // No target file: the stream is closed with nothing in it, and one warning.
  EXPECT_EQ(f.ThroughStream(5, 9, "x"), "");
  // Device 9 has no state file, so the agent logs one warning and gives no data.
  EXPECT_TRUE(
      p->WaitError("level=WARN msg=\"dial local falhou\" device_id=9 err=\"device 9 sem "
                   "target conhecido\"",
                   5s))
      << p->Err();
  // This debug line shows that log_level: debug from the config took effect.
  EXPECT_NE(p->Err().find("level=DEBUG msg=\"dial local\" device=7 target=127.0.0.1:"),
            std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST(RunInner, DISABLED_HelloCarriesClienteTxt) {
  ASSERT_TRUE(inNamespace());
  GatewayFixture f;
  Agent a(f, "127.0.0.1:" + std::to_string(f.gw->Port()), 5);
  // The blank line and spaces around 77 test trimming. The file's value must override the config's
  // cliente_id of 5, since waitAgent looks for 77.
  f.dir.Write("state/cliente.txt", "\n 77 \n");
  auto p = a.Start();
  ASSERT_TRUE(waitAgent(f, 77)) << p->Err();
  auto lines = f.gw->Received();
  ASSERT_FALSE(lines.empty());
  // The first line the gateway received is the hello, with id 1 and the file's cliente id.
  EXPECT_NE(lines[0].find("\"type\":\"hello\",\"id\":1,\"cliente_id\":77,"), std::string::npos);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST(RunInner, DISABLED_StopsCleanlyOnSignals) {
  ASSERT_TRUE(inNamespace());
  GatewayFixture f;
  {  // while connected
    Agent a(f, "127.0.0.1:" + std::to_string(f.gw->Port()));
    auto p = a.Start();
    ASSERT_TRUE(waitAgent(f, 5));
    p->Signal(SIGTERM);
    // A second SIGTERM sent right away must not change the clean exit status.
    p->Signal(SIGTERM);  // a second signal is absorbed
    EXPECT_EQ(p->Wait(10s), 0);
    EXPECT_EQ(p->Err().find("client encerrou"), std::string::npos);
  }
  {  // while reconnecting: nothing listens
    // Nothing listens on port 1 in the fresh namespace, so the agent keeps reconnecting; the
    // signal must still end it cleanly.
    Agent a(f, "127.0.0.1:1");
    auto p = a.Start();
    ASSERT_TRUE(p->WaitError("conn caiu, reconectando", 10s));
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(10s), 0);
    EXPECT_EQ(p->Err().find("client encerrou"), std::string::npos);
  }
}

// A notify socket of our own, as systemd would give.
struct NotifySocket {
  // Binds a datagram Unix socket at the given path. strncpy leaves the last byte of sun_path as
  // the terminating zero.
  explicit NotifySocket(const std::string& p) : path(p) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A 15 s receive timeout makes Next return "" instead of blocking forever when no datagram
    // arrives.
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd); }
  std::string Next() {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Returns one datagram's bytes, or "" on timeout or error.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::string path;
  int fd;
};

TEST(RunInner, DISABLED_SystemdNotify) {
  ASSERT_TRUE(inNamespace());
  GatewayFixture f;
  NotifySocket notify(f.dir / "notify.sock");
  // The agent finds the socket through NOTIFY_SOCKET in its environment, as under systemd.
  Agent a(f, "127.0.0.1:" + std::to_string(f.gw->Port()), 5, {{"NOTIFY_SOCKET", notify.path}});
  auto p = a.Start();
  EXPECT_EQ(notify.Next(), "READY=1");
  ASSERT_TRUE(waitAgent(f, 5));
  auto start = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  // After the signal the agent sends STOPPING=1 before it exits.
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(p->Wait(9s), 0);
  // Shutdown, measured from the signal, must finish well under the 9 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

}  // namespace
