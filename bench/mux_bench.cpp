// Session multiplexer benchmark: our client role against our server role on
// loopback, plain TCP and TLS 1.3, each session on its own io thread.
//
//   build/bench/mux_bench [--quick]
//
// Prints one table: throughput of 1 and 16 streams each way, round-trip time of a
// 64-byte message, resident memory per idle open stream, CPU per GB moved.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mux/mux.h"
#include "support/muxpair.h"

namespace asio = boost::asio;
using namespace std::chrono;
using testsupport::MuxPair;

namespace {

// Sums user and system CPU time for the whole process, so the figure covers both sessions' io
// threads and the benchmark's own threads together.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Bytes the allocator has handed out and not got back.
size_t heapInUse() {
  // Adds bytes in ordinary heap chunks (uordblks) to bytes in separately mapped large blocks
  // (hblkhd), so both small and large allocations count.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Returns the VmRSS value, which /proc reports in kB; substr(6) drops the "VmRSS:" label and stol
// skips the padding and stops before " kB". Returns 0 if no such line is found.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Writes total bytes in chunks of at most 1 MiB from one reused buffer, so 2.5 MiB goes out as 1,
// 1 and 0.5 MiB. A truthy Write result stops the loop, so the return value counts only completed
// writes.
asio::awaitable<size_t> sendAll(std::shared_ptr<mux::Stream> s, size_t total) {
  std::vector<uint8_t> buf(1 << 20, 0x5a);
  size_t sent = 0;
  while (sent < total) {
    size_t n = std::min(buf.size(), total - sent);
    if (co_await s->Write(asio::buffer(buf.data(), n))) break;
    sent += n;
  }
  // Close runs both after a full send and after an early stop.
  s->Close();
  co_return sent;
}

// Counts every byte read until Read returns an empty result; this receiver-side count is the
// figure that throughput reports.
asio::awaitable<size_t> drain(std::shared_ptr<mux::Stream> s) {
  std::vector<uint8_t> buf(1 << 20);
  size_t got = 0;
  for (;;) {
    auto r = co_await s->Read(asio::buffer(buf));
    if (!r) break;
    got += *r;
  }
  s->Close();
  co_return got;
}

// gbps is gigabytes of 1e9 bytes per wall-clock second; cpuPerGB is process CPU seconds per such
// gigabyte.
struct Throughput {
  double gbps;
  double cpuPerGB;
};

// streams streams, total bytes each, from the client to the server or back.
Throughput throughput(MuxPair::Kind kind, int streams, size_t each, bool clientSends) {
  // A new pair for every measurement, so sessions and streams from an earlier run do not carry
  // over.
  MuxPair pair(kind, mux::Config(), mux::Config());
  std::vector<std::future<size_t>> senders, receivers;
  // The sending side opens streams and the other side accepts them; clientSends only swaps which
  // session and io context play each part.
  auto& sendIO = clientSends ? pair.clientIO : pair.serverIO;
  auto& recvIO = clientSends ? pair.serverIO : pair.clientIO;
  auto sendSession = clientSends ? pair.client : pair.server;
  auto recvSession = clientSends ? pair.server : pair.client;
  double cpu0 = cpuSeconds();
  auto t0 = steady_clock::now();
  // Each pass spawns one opener and one acceptor. An acceptor takes whichever stream arrives next,
  // so openers and acceptors are not matched by index.
  for (int i = 0; i < streams; i++) {
    senders.push_back(asio::co_spawn(
        sendIO.io(),
        [sendSession, each]() -> asio::awaitable<size_t> {
          auto s = co_await sendSession->Open();
          // A failed Open yields 0 instead of throwing, and the stream count stays the same.
          if (!s) co_return 0;
          co_return co_await sendAll(*s, each);
        },
        asio::use_future));
    receivers.push_back(asio::co_spawn(
        recvIO.io(),
        [recvSession]() -> asio::awaitable<size_t> {
          auto s = co_await recvSession->Accept();
          if (!s) co_return 0;
          co_return co_await drain(*s);
        },
        asio::use_future));
  }
  size_t moved = 0;
  // Receivers are joined first because moved counts bytes that arrived. Senders are joined next,
  // so the clock stops only after both sides have finished.
  for (auto& f : receivers) moved += f.get();
  for (auto& f : senders) f.get();
  double secs = duration<double>(steady_clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  double gb = double(moved) / 1e9;
  // Example: 4 GiB is about 4.29 GB; in 2 s that gives 2.15 GB/s, and 3 CPU s gives 0.70 s/GB.
  return {gb / secs, cpu / gb};
}

struct Latency {
  double p50us, p99us;
};

Latency roundTrip(MuxPair::Kind kind, int count) {
  MuxPair pair(kind, mux::Config(), mux::Config());
  // The echo side accepts one stream. It gathers each 64-byte message across short reads before
  // writing it back, and stops on a failed Read or a truthy Write result.
  auto echo = asio::co_spawn(
      pair.serverIO.io(),
      [s = pair.server]() -> asio::awaitable<void> {
        auto st = co_await s->Accept();
        if (!st) co_return;
        uint8_t buf[64];
        for (;;) {
          size_t got = 0;
          while (got < 64) {
            auto r = co_await (*st)->Read(asio::buffer(buf + got, 64 - got));
            if (!r) co_return;
            got += *r;
          }
          if (co_await (*st)->Write(asio::buffer(buf, 64))) co_return;
        }
      },
      asio::use_future);
  auto samples = asio::co_spawn(
      pair.clientIO.io(),
      [c = pair.client, count]() -> asio::awaitable<std::vector<double>> {
        std::vector<double> out;
        auto st = co_await c->Open();
        if (!st) co_return out;
        // The same buffer carries the request and receives the echo, so only its length matters.
        uint8_t buf[64] = {1};
        // The first 100 round trips warm up the path and are not recorded, so count+100 passes
        // yield count samples.
        for (int i = 0; i < count + 100; i++) {
          auto t0 = steady_clock::now();
          if (co_await (*st)->Write(asio::buffer(buf, 64))) break;
          size_t got = 0;
          while (got < 64) {
            auto r = co_await (*st)->Read(asio::buffer(buf + got, 64 - got));
            if (!r) co_return out;
            got += *r;
          }
          if (i >= 100)
            out.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
        }
        (*st)->Close();
        co_return out;
      },
      asio::use_future);
  auto v = samples.get();
  std::sort(v.begin(), v.end());
  // Empty when Open or the first exchange failed; the row then shows zeros.
  if (v.empty()) return {0, 0};
  // Percentiles are indexes into the sorted samples: with 20000 samples, p50 is v[10000] and p99
  // is v[19800].
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

struct IdleCost {
  double heapBytes;  // allocator bytes per stream, one side
  double rssBytes;   // resident memory growth per stream, one side
};

IdleCost idleStreamCost(MuxPair::Kind kind, int count) {
  MuxPair pair(kind, mux::Config(), mux::Config());
  std::vector<std::shared_ptr<mux::Stream>> keepClient, keepServer;
  // Reserving here puts the vectors' own storage before the heap baseline, so their growth is not
  // counted as stream cost.
  keepClient.reserve(count);
  keepServer.reserve(count);
  // The baseline is read 100 ms after the pair starts, once its handshake has had time to run.
  std::this_thread::sleep_for(milliseconds(100));
  size_t heapBefore = heapInUse();
  long before = rssKiB();
  auto opened = asio::co_spawn(
      pair.clientIO.io(),
      [c = pair.client, count, &keepClient]() -> asio::awaitable<int> {
        for (int i = 0; i < count; i++) {
          auto s = co_await c->Open();
          if (!s) co_return i;
          keepClient.push_back(*s);
        }
        co_return count;
      },
      asio::use_future);
  auto accepted = asio::co_spawn(
      pair.serverIO.io(),
      [s = pair.server, count, &keepServer]() -> asio::awaitable<int> {
        for (int i = 0; i < count; i++) {
          auto st = co_await s->Accept();
          if (!st) co_return i;
          keepServer.push_back(*st);
        }
        co_return count;
      },
      asio::use_future);
  // n is the smaller count, so the per-stream division uses streams open on both sides; 10000
  // opened and 9990 accepted gives n = 9990.
  int n = std::min(opened.get(), accepted.get());
  std::this_thread::sleep_for(milliseconds(200));  // let the ACKs settle
  long after = rssKiB();
  // Example: 20,000,000 bytes of heap growth over 10000 streams gives 20e6 / 10000 / 2 = 1000
  // bytes per side. RSS growth is converted from KiB by ×1024.
  size_t heapAfter = heapInUse();
  // Both ends of every stream live in this process: half the growth is one side's.
  return {double(heapAfter - heapBefore) / n / 2.0, double(after - before) * 1024.0 / n / 2.0};
}

}  // namespace

int main(int argc, char** argv) {
  // Quick mode only when the first argument is exactly "--quick"; anything else runs the full
  // sizes.
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const size_t one = quick ? (256u << 20) : (4ull << 30);
  // The 16-stream size keeps the total equal to the single-stream run: 16 × 256 MiB = 4 GiB, or 16
  // × 32 MiB = 512 MiB in quick mode.
  const size_t each16 = quick ? (32u << 20) : (256u << 20);
  std::printf("| transport | measure | value |\n|---|---|---|\n");
  // Memory first, in a process whose heap has not yet held big transfer buffers.
  for (auto kind : {MuxPair::Kind::kTCP, MuxPair::Kind::kTLS}) {
    auto m = idleStreamCost(kind, 10000);
    std::printf(
        "| %s | idle open stream, one side (10,000 streams) | %.0f bytes heap, %.0f bytes "
        "resident |\n",
        kind == MuxPair::Kind::kTCP ? "TCP" : "TLS 1.3", m.heapBytes, m.rssBytes);
    // Each row is flushed as soon as it is printed, so finished rows appear even if a later run
    // stalls or stdout is a pipe.
    std::fflush(stdout);
  }
  for (auto kind : {MuxPair::Kind::kTCP, MuxPair::Kind::kTLS}) {
    const char* name = kind == MuxPair::Kind::kTCP ? "TCP" : "TLS 1.3";
    // up = true measures client→server and false measures server→client, on fresh pairs.
    for (bool up : {true, false}) {
      auto t = throughput(kind, 1, one, up);
      std::printf("| %s | 1 stream, %s | %.2f GB/s (%.2f CPU s/GB) |\n", name,
                  up ? "client→server" : "server→client", t.gbps, t.cpuPerGB);
      std::fflush(stdout);
    }
    for (bool up : {true, false}) {
      auto t = throughput(kind, 16, each16, up);
      std::printf("| %s | 16 streams, %s | %.2f GB/s (%.2f CPU s/GB) |\n", name,
                  up ? "client→server" : "server→client", t.gbps, t.cpuPerGB);
      std::fflush(stdout);
    }
    auto l = roundTrip(kind, quick ? 2000 : 20000);
    std::printf("| %s | 64-byte round trip | p50 %.1f µs, p99 %.1f µs |\n", name, l.p50us, l.p99us);
    std::fflush(stdout);
  }
  return 0;
}
