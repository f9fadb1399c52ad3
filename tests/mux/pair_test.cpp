// Our client role against our own server role, over TLS 1.3 on loopback.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "mux/mux.h"
#include "support/muxpair.h"

namespace mux {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testsupport::MuxPair;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPerStream = 4 << 20;  // sanitizers are slow; the logic is the same
#else
constexpr size_t kPerStream = 64 << 20;
#endif
constexpr int kStreams = 16;

// Bytes of a stream: an endless repetition of a random pattern whose length is no
// multiple of any frame or buffer size, so lost, doubled or reordered frames show.
struct Pattern {
  explicit Pattern(uint32_t seed) : bytes((1 << 20) + 13) {
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  }
  std::vector<uint8_t> bytes;
};

struct Outcome {
  size_t written = 0, read = 0, mismatches = 0;
  std::string error;
};

// Writes total bytes then half-closes, while reading and checking the peer's
// bytes until its FIN.
asio::awaitable<Outcome> exchange(std::shared_ptr<Stream> s, const Pattern& out, const Pattern& in,
                                  size_t total) {
  Outcome o;
  auto writer = [&]() -> asio::awaitable<void> {
    const size_t p = out.bytes.size();
    while (o.written < total) {
      size_t at = o.written % p;
      size_t n = std::min({p - at, total - o.written, size_t(300 * 1024)});
      if (auto e = co_await s->Write(asio::buffer(out.bytes.data() + at, n))) {
        o.error = "write: " + e.Message();
        co_return;
      }
      o.written += n;
    }
    s->Close();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(200 * 1024);
    const size_t p = in.bytes.size();
    for (;;) {
      auto r = co_await s->Read(asio::buffer(buf));
      if (!r) {
        if (!Is(r.error(), Errc::kEOF)) o.error = "read: " + r.error().Message();
        co_return;
      }
      for (size_t i = 0; i < *r; i++) {
        if (buf[i] != in.bytes[(o.read + i) % p]) o.mismatches++;
      }
      o.read += *r;
    }
  };
  co_await (writer() && reader());
  co_return o;
}

TEST(SessionPair, SixteenStreamsBothWaysOverTLS) {
  MuxPair pair(MuxPair::Kind::kTLS, Config(), Config());
  std::vector<std::future<std::optional<Outcome>>> serverSide, clientSide;
  std::vector<std::unique_ptr<Pattern>> up, down;
  for (int i = 0; i < kStreams; i++) {
    up.push_back(std::make_unique<Pattern>(100 + i));
    down.push_back(std::make_unique<Pattern>(200 + i));
  }
  // The server opens every stream (as the gateway does); the client accepts.
  for (int i = 0; i < kStreams; i++) {
    serverSide.push_back(asio::co_spawn(
        pair.serverIO.io(),
        [&, i]() -> asio::awaitable<std::optional<Outcome>> {
          auto st = co_await pair.server->Open();
          if (!st) co_return Outcome{0, 0, 0, st.error().Message()};
          co_return co_await exchange(*st, *down[i], *up[i], kPerStream);
        },
        asio::use_future));
  }
  for (int i = 0; i < kStreams; i++) {
    clientSide.push_back(asio::co_spawn(
        pair.clientIO.io(),
        [&]() -> asio::awaitable<std::optional<Outcome>> {
          auto st = co_await pair.client->Accept();
          if (!st) co_return Outcome{0, 0, 0, st.error().Message()};
          int idx = static_cast<int>(((*st)->ID() - 2) / 2);  // ids 2, 4, ... in open order
          co_return co_await exchange(*st, *up[idx], *down[idx], kPerStream);
        },
        asio::use_future));
  }
  for (int i = 0; i < kStreams; i++) {
    for (auto* f : {&serverSide[i], &clientSide[i]}) {
      ASSERT_EQ(f->wait_for(std::chrono::seconds(120)), std::future_status::ready);
      auto o = *f->get();
      EXPECT_EQ(o.error, "") << i;
      EXPECT_EQ(o.written, kPerStream) << i;
      EXPECT_EQ(o.read, kPerStream) << i;
      EXPECT_EQ(o.mismatches, 0u) << i;
    }
  }
  // Both sides closed every stream: nothing is left in either session.
  auto count = [](testsupport::IoThread& io, std::shared_ptr<Session> s) {
    return io.Run<size_t>([s]() -> asio::awaitable<size_t> { co_return s->NumStreams(); });
  };
  EXPECT_EQ(count(pair.clientIO, pair.client), 0u);
  EXPECT_EQ(count(pair.serverIO, pair.server), 0u);
  EXPECT_FALSE(pair.client->IsClosed());
}

}  // namespace
}  // namespace mux
