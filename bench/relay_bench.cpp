// The agent's relay path: an outside connection to a public port of the
// development gateway, through the real `quillnet tunnel` process, to a local
// service, all on loopback.
//
//   build/bench/relay_bench [--quick]
//
// Prints the throughput of one connection each way and the agent's resident
// memory with 1,000 idle relayed connections.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/gwfixture.h"
#include "support/tcpserver.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono;

namespace {

// The local service: "r" sends N bytes, "w" swallows what it gets, "i" idles.
asio::awaitable<void> service(tcp::socket s) {
  // The first byte picks the mode. Any byte other than 'r' takes the read-until-error branch, so
  // an 'i' connection waits in that loop until it closes.
  char mode;
  auto [ec, n] =
      co_await asio::async_read(s, asio::buffer(&mode, 1), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::vector<char> buf(1 << 20, 'r');
  if (mode == 'r') {
    uint64_t total = 0;
    // The count arrives as 8 raw bytes in host byte order, the same form the client writes from
    // &total.
    co_await asio::async_read(s, asio::buffer(&total, 8), asio::as_tuple(asio::use_awaitable));
    // Sends 1 MiB chunks until the count is used up, so 2 GiB takes 2048 writes; a write error
    // ends the connection.
    while (total > 0) {
      size_t k = std::min<uint64_t>(total, buf.size());
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), k),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      total -= k;
    }
    // Shutting down the send side gives the outside reader end-of-stream, which is how it knows
    // the transfer is done.
    s.shutdown(tcp::socket::shutdown_send);
  } else {
    // Any error, including end-of-stream, ends the loop. The "k" reply then tells the writer that
    // the service has consumed everything.
    for (;;) {
      auto [rec, rn] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
    co_await asio::async_write(s, asio::buffer("k", 1), asio::as_tuple(asio::use_awaitable));
  }
}

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Parsing starts after the last ')' because the command name can contain spaces or parentheses;
// close+2 skips ") " to reach field 3. Fields 14 and 15 are utime and stime in clock ticks,
// divided by the tick rate.
double cpuSecondsOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const uint64_t total = quick ? (256ull << 20) : (2ull << 30);
  testsupport::LoopbackServer svc(service);
  testsupport::GatewayFixture f;
  // Points the agent at the gateway fixture's port and certificate files. Warn-level logging keeps
  // its output to the readiness lines this program parses.
  std::string cfg = f.dir.Write(
      "dev.yaml", "server_addr: 127.0.0.1:" + std::to_string(f.gw->Port()) +
                      "\ncliente_id: 7\ncert_file: " + f.certFile + "\nkey_file: " + f.keyFile +
                      "\nca_file: " + f.caFile + "\nlog_level: warn\n");
  testsupport::Child agent({testsupport::QuillnetBinary(), "tunnel", "--config", cfg,
                            "--https=false", "--api-addr", "", std::to_string(svc.port())});
  // Waits up to 10 s for the readiness line on the agent's output; on timeout it prints the
  // agent's stderr and exits with 1.
  if (!agent.WaitOutput("Ctrl+C pra fechar", seconds(10))) {
    std::fprintf(stderr, "tunnel did not come up: %s\n", agent.Err().c_str());
    return 1;
  }
  std::smatch m;
  std::string out = agent.Out();
  // The public port assigned by the gateway is read from the agent's printed output.
  std::regex_search(out, m, std::regex("público : 127\\.0\\.0\\.1:([0-9]+)"));
  uint16_t pub = static_cast<uint16_t>(std::stoi(m[1]));
  tcp::endpoint ep(asio::ip::address_v4::loopback(), pub);
  asio::io_context io;
  std::printf("| measure | value |\n|---|---|\n");

  {  // local service → outside
    tcp::socket s(io);
    s.connect(ep);
    s.set_option(tcp::no_delay(true));
    // CPU is measured in the agent process, not this benchmark, so the cost shown is the relay's
    // alone.
    double cpu0 = cpuSecondsOf(agent.pid());
    auto t0 = steady_clock::now();
    asio::write(s, asio::buffer("r", 1));
    asio::write(s, asio::buffer(&total, 8));
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    boost::system::error_code ec;
    while (!ec) got += s.read_some(asio::buffer(buf), ec);
    double secs = duration<double>(steady_clock::now() - t0).count();
    double cpu = cpuSecondsOf(agent.pid()) - cpu0;
    std::printf("| one connection, service → outside | %.0f MB/s (agent %.2f CPU s/GB) |\n",
                double(got) / 1e6 / secs, cpu / (double(got) / 1e9));
  }
  {  // outside → local service
    tcp::socket s(io);
    s.connect(ep);
    s.set_option(tcp::no_delay(true));
    std::vector<char> buf(1 << 20, 'w');
    double cpu0 = cpuSecondsOf(agent.pid());
    auto t0 = steady_clock::now();
    asio::write(s, asio::buffer("w", 1));
    uint64_t sent = 0;
    while (sent < total) {
      size_t k = std::min<uint64_t>(buf.size(), total - sent);
      asio::write(s, asio::buffer(buf.data(), k));
      sent += k;
    }
    // Half-closing ends the service's read loop. Waiting for its ack makes the timing include
    // delivery to the service, not just the hand-off into socket buffers.
    s.shutdown(tcp::socket::shutdown_send);
    char ack;
    asio::read(s, asio::buffer(&ack, 1));
    double secs = duration<double>(steady_clock::now() - t0).count();
    double cpu = cpuSecondsOf(agent.pid()) - cpu0;
    std::printf("| one connection, outside → service | %.0f MB/s (agent %.2f CPU s/GB) |\n",
                double(sent) / 1e6 / secs, cpu / (double(sent) / 1e9));
  }
  {  // idle relays
    // The baseline waits 300 ms so the earlier connections' teardown is reflected in it.
    std::this_thread::sleep_for(milliseconds(300));
    long before = rssKiB(agent.pid());
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 1000; i++) {
      idle.emplace_back(io);
      idle.back().connect(ep);
      // Sending 'i' parks the service in its read loop, so every relay stays open with no traffic.
      asio::write(idle.back(), asio::buffer("i", 1));
    }
    // 1.5 s for all 1000 relays to be set up through the gateway before RSS is read again.
    std::this_thread::sleep_for(milliseconds(1500));
    long after = rssKiB(agent.pid());
    std::printf(
        "| agent resident memory, 1,000 idle relays | %ld KiB (%.1f KiB more than idle; %.1f KiB "
        "per relay) |\n",
        after, double(after - before), double(after - before) / 1000.0);
  }
  // SIGINT asks the agent to stop, with up to 10 s for it to exit.
  agent.Signal(SIGINT);
  agent.Wait(seconds(10));
  return 0;
}
