// Wire conformance of the session protocol, checked frame by frame against a raw
// peer on the other end of a socket pair.

#include <gtest/gtest.h>

#include <thread>

#include "base/context_asio.h"
#include "mux/mux.h"
#include "support/rawpeer.h"

namespace mux {
namespace {

using namespace std::chrono_literals;
using testsupport::Frame;
using testsupport::RawSession;

// Shorthands for headers to send or expect. Ping carries its value in the length field and GoAway
// its code, both on stream 0.
FrameHeader WU(uint16_t flags, uint32_t id, uint32_t len) {
  return MakeHeader(FrameType::kWindowUpdate, flags, id, len);
}
FrameHeader Data(uint16_t flags, uint32_t id, uint32_t len) {
  return MakeHeader(FrameType::kData, flags, id, len);
}
FrameHeader Ping(uint16_t flags, uint32_t value) {
  return MakeHeader(FrameType::kPing, flags, 0, value);
}
FrameHeader GoAway(uint32_t code) {
  return MakeHeader(FrameType::kGoAway, 0, 0, code);
}

// The agent's settings without keep-alive noise unless a test wants it.
Settings quiet() {
  // Config() is the agent's configuration; keep-alive is off so no unasked-for pings get between
  // the frames a test reads in order.
  Settings s = Config();
  s.EnableKeepAlive = false;
  return s;
}

// The increment that raises the 256 KiB window of DefaultSettings to Config's 4 MiB: 4,194,304 −
// 262,144 = 3,932,160.
constexpr uint32_t kOpenIncrement = 4 * 1024 * 1024 - 256 * 1024;  // 3,932,160

// Turns an encoded header into a string so it can be compared with a literal of 12 bytes.
std::string bytesOf(const FrameHeader& h) {
  auto b = EncodeHeader(h);
  return std::string(b.begin(), b.end());
}

TEST(Frame, HeaderBytes) {
  EXPECT_EQ(bytesOf(WU(flag::kSYN, 1, kOpenIncrement)),
            std::string("\x00\x01\x00\x01\x00\x00\x00\x01\x00\x3c\x00\x00", 12));
  EXPECT_EQ(bytesOf(Ping(flag::kACK, 7)),
            std::string("\x00\x02\x00\x02\x00\x00\x00\x00\x00\x00\x00\x07", 12));
  // Every flag bit, a large id and a large length must survive an encode and decode round trip.
  auto h = Data(flag::kFIN | flag::kRST, 0xA1B2C3D4, 0x01020304);
  auto enc = EncodeHeader(h);
  EXPECT_EQ(DecodeHeader(enc), h);
  // Pins the settings the other tests depend on: a 4 MiB stream window in Config against 256 KiB
  // by default.
  EXPECT_EQ(Config().MaxStreamWindowSize, 4194304u);
  EXPECT_EQ(DefaultSettings().MaxStreamWindowSize, 262144u);
  EXPECT_FALSE(Config().LogDiagnostics);
}

TEST(Session, FirstFramesOfAClientSession) {
  // A client session numbers its own streams with odd ids, starting at 1.
  RawSession rs(Role::kClient, quiet());
  auto st = rs.Open();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->ID(), 1u);
  // Write does not wait for the peer's ACK; the data follows the SYN at once.
  ASSERT_FALSE(rs.Write(*st, "{\"type\":\"hello\"}\n"));  // before any ACK
  auto syn = rs.peer->Recv();
  ASSERT_TRUE(syn);
  // The SYN travels as a window update that also grants the open increment.
  EXPECT_EQ(syn->h, WU(flag::kSYN, 1, kOpenIncrement));
  auto data = rs.peer->Recv();
  ASSERT_TRUE(data);
  // A data frame's length is its payload size: 17 bytes of JSON and newline.
  EXPECT_EQ(data->h, Data(0, 1, 17));
  EXPECT_EQ(data->payload, "{\"type\":\"hello\"}\n");
  // The next stream is 3; the server role numbers its own 2, 4, ...
  auto st3 = rs.Open();
  EXPECT_EQ((*st3)->ID(), 3u);
  RawSession server(Role::kServer, quiet());
  EXPECT_EQ((*server.Open())->ID(), 2u);
}

TEST(Session, AcceptAnswersWithACK) {
  RawSession rs(Role::kClient, quiet());
  // A SYN with no increment is enough to open the stream; the data sent before Accept is held
  // until it is read.
  rs.peer->Send(WU(flag::kSYN, 2, 0));
  rs.peer->Send(Data(0, 2, 5), "hello");  // data before the accept is buffered
  auto st = rs.Accept();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->ID(), 2u);
  auto ack = rs.peer->Recv();
  ASSERT_TRUE(ack);
  // The ACK grants the same increment as the SYN does when this side opens a stream.
  EXPECT_EQ(ack->h, WU(flag::kACK, 2, kOpenIncrement));
  EXPECT_EQ(rs.Read(*st, 5).first, "hello");
  ASSERT_FALSE(rs.Write(*st, "ok"));
  auto reply = rs.peer->Recv();
  EXPECT_EQ(reply->h, Data(0, 2, 2));  // later frames carry no SYN or ACK
}

TEST(Session, PingIsEchoedAtOnce) {
  RawSession rs(Role::kClient, quiet());
  // A SYN ping is answered with an ACK ping carrying the same value.
  rs.peer->Send(Ping(flag::kSYN, 7));
  auto f = rs.peer->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h, Ping(flag::kACK, 7));
}

TEST(Session, BacklogFullRefusesWithRST) {
  RawSession rs(Role::kClient, quiet());
  // 256 unaccepted SYNs fill the accept backlog.
  for (uint32_t i = 0; i < 256; i++) rs.peer->Send(WU(flag::kSYN, 2 + 2 * i, 0));
  rs.peer->Send(Data(flag::kSYN, 1000, 3), "abc");  // the 257th
  auto f = rs.peer->Recv();
  ASSERT_TRUE(f);
  // The refusal is a window update with RST and no increment, on the refused id only.
  EXPECT_EQ(f->h, WU(flag::kRST, 1000, 0));
  rs.peer->Send(Ping(flag::kSYN, 1));  // the session is still up
  EXPECT_EQ(rs.peer->Recv()->h, Ping(flag::kACK, 1));
  EXPECT_FALSE(rs.Closed());
  // The refusal dropped none of the queued streams: the first one is still accepted.
  auto first = rs.Accept();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->ID(), 2u);
}

TEST(Session, KeepAlive) {
  // Scaled down: interval 100 ms, answer limit 500 ms.
  Settings s = Config();
  s.KeepAliveInterval = 100ms;
  s.ConnectionWriteTimeout = 500ms;
  {
    RawSession rs(Role::kClient, s);
    for (uint32_t want = 0; want < 2; want++) {
      // The keep-alive pings carry a counter starting at 0; each one must be answered within
      // ConnectionWriteTimeout.
      auto ping = rs.peer->Recv(2s);
      ASSERT_TRUE(ping);
      EXPECT_EQ(ping->h, Ping(flag::kSYN, want));  // a counter from 0
      std::this_thread::sleep_for(400ms);          // late, but within the limit
      rs.peer->Send(Ping(flag::kACK, want));
    }
    EXPECT_FALSE(rs.Closed());
  }
  {
    RawSession rs(Role::kClient, s);
    auto ping = rs.peer->Recv(2s);
    ASSERT_TRUE(ping);
    // An ACK whose value matches no outstanding ping neither answers it nor ends the session.
    rs.peer->Send(Ping(flag::kACK, ping->h.length + 100));  // matches nothing: ignored
    // 600 ms passes the 500 ms limit, so the session is already closed when the real answer
    // arrives.
    std::this_thread::sleep_for(600ms);
    rs.peer->Send(Ping(flag::kACK, ping->h.length));  // too late
    EXPECT_TRUE(rs.Closed());
    EXPECT_TRUE(Is(rs.Reason(), Errc::kKeepAliveTimeout)) << rs.Reason().Message();
  }
}

TEST(Session, ProtocolViolationsSendGoAwayOne) {
  struct Case {
    std::string what;
    std::function<void(RawSession&)> provoke;
    Errc reason;
  } cases[] = {
      {"second FIN",
       [](RawSession& rs) {
         rs.peer->Send(WU(flag::kSYN, 2, 0));
         rs.peer->Send(WU(flag::kFIN, 2, 0));
         rs.peer->Send(WU(flag::kFIN, 2, 0));
       },
       Errc::kDuplicateFIN},
      {"duplicate SYN",
       [](RawSession& rs) {
         rs.peer->Send(WU(flag::kSYN, 2, 0));
         rs.peer->Send(WU(flag::kSYN, 2, 0));
       },
       Errc::kDuplicateStream},
      {"window exceeded",
       [](RawSession& rs) {
         // One byte above the 256 KiB window the agent grants before its ACK.
         rs.peer->Send(Data(flag::kSYN, 2, 256 * 1024 + 1), std::string(256 * 1024 + 1, 'x'));
       },
       Errc::kWindowExceeded},
  };
  // Each case gets a fresh session; it must send GoAway with the protocol error code, close
  // without further data, and keep the specific cause as its reason.
  for (const auto& c : cases) {
    RawSession rs(Role::kClient, quiet());
    c.provoke(rs);
    auto f = rs.peer->Recv();
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->h, GoAway(goaway::kProtocolError)) << c.what;
    EXPECT_TRUE(rs.peer->ClosedWithoutData()) << c.what;
    EXPECT_TRUE(Is(rs.Reason(), c.reason)) << c.what << ": " << rs.Reason().Message();
  }
}

TEST(Session, MalformedHeaderEndsSilently) {
  // Neither header is acceptable; the session closes without sending anything, not even GoAway.
  for (std::string bad :
       {bytesOf(FrameHeader{1, 2, flag::kSYN, 0, 1}), bytesOf(FrameHeader{0, 4, 0, 0, 0})}) {
    RawSession rs(Role::kClient, quiet());
    rs.peer->SendRaw(bad);
    EXPECT_TRUE(rs.peer->ClosedWithoutData());
    EXPECT_TRUE(rs.Closed());
  }
}

TEST(Session, UnknownStreamDataIsSkipped) {
  RawSession rs(Role::kClient, quiet());
  // The peer sees the following ping answered, so the 100 payload bytes of the unknown stream were
  // skipped, not parsed as a header.
  rs.peer->Send(Data(0, 99, 100), std::string(100, 'z'));
  rs.peer->Send(WU(0, 77, 5));  // other frames for unknown ids are ignored
  rs.peer->Send(Ping(flag::kSYN, 3));
  auto f = rs.peer->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h, Ping(flag::kACK, 3));
  EXPECT_FALSE(rs.Closed());
}

TEST(Session, GoAwayCodes) {
  {
    RawSession rs(Role::kClient, quiet());
    auto st = rs.Open();
    ASSERT_TRUE(st);
    rs.peer->Recv();  // SYN
    rs.peer->Send(WU(flag::kACK, 1, 0));
    // After a normal GoAway the open stream still reads and writes, while new opens fail and the
    // session stays up.
    rs.peer->Send(GoAway(goaway::kNormal));
    rs.peer->Send(Data(0, 1, 2), "hi");
    EXPECT_EQ(rs.Read(*st, 2).first, "hi");  // existing streams go on
    ASSERT_FALSE(rs.Write(*st, "yo"));
    auto open = rs.Open();
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().Message(), "remote end is not accepting connections");
    EXPECT_FALSE(rs.Closed());
  }
  // Other codes close the session without a reply, and a pending Accept fails with the session's
  // own reason.
  for (uint32_t code : {2u, 1u, 9u}) {
    RawSession rs(Role::kClient, quiet());
    rs.peer->Send(GoAway(code));
    EXPECT_TRUE(rs.peer->ClosedWithoutData()) << code;
    auto accept = rs.Accept();
    ASSERT_FALSE(accept);
    EXPECT_EQ(accept.error().Message(), rs.Reason().Message());
  }
}

TEST(Session, FlowControlHoldsWritesAtTheWindow) {
  RawSession rs(Role::kClient, quiet());
  auto st = rs.Open();
  ASSERT_TRUE(st);
  rs.peer->Recv();  // SYN
  std::string big(300 * 1024, 'w');
  auto s = *st;
  // The write runs on its own thread because it blocks once the window is used up.
  auto fut = std::async(std::launch::async, [&] { return rs.Write(s, big); });
  size_t got = 0;
  // Data frames arrive until exactly the 256 KiB window, since the peer has granted nothing more.
  while (got < 256 * 1024) {
    auto f = rs.peer->Recv();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->h.type, 0);
    got += f->payload.size();
  }
  EXPECT_EQ(got, 256u * 1024);
  EXPECT_TRUE(rs.peer->Quiet(200ms));  // window used up: the write waits
  // 64 KiB more covers the remaining 44 KiB of the 300 KiB write, so it completes without error.
  rs.peer->Send(WU(flag::kACK, 1, 64 * 1024));
  while (got < big.size()) {
    auto f = rs.peer->Recv();
    ASSERT_TRUE(f);
    got += f->payload.size();
  }
  EXPECT_FALSE(fut.get());
}

TEST(Session, WindowUpdatesInStepsOfHalfTheMaximum) {
  RawSession rs(Role::kClient, quiet());
  rs.peer->Send(WU(flag::kSYN, 2, 0));
  auto st = rs.Accept();
  ASSERT_TRUE(st);
  // The 4 MiB window is granted at once, in the ACK.
  EXPECT_EQ(rs.peer->Recv()->h, WU(flag::kACK, 2, kOpenIncrement));
  const std::string mib(1024 * 1024, 'm');
  rs.peer->Send(Data(0, 2, mib.size()), mib);
  EXPECT_EQ(rs.Read(*st, mib.size()).first.size(), mib.size());
  // After 1 MiB is read, under half of 4 MiB, no window update is sent.
  EXPECT_TRUE(rs.peer->Quiet(100ms));  // 1 MiB consumed: below half the window
  rs.peer->Send(Data(0, 2, mib.size()), mib);
  EXPECT_EQ(rs.Read(*st, mib.size()).first.size(), mib.size());
  auto f = rs.peer->Recv();
  ASSERT_TRUE(f);
  // At 2 MiB read, half the maximum, the session returns the whole 2 MiB in one update.
  EXPECT_EQ(f->h, WU(0, 2, 2 * 1024 * 1024));
}

TEST(Session, HalfCloseBothWays) {
  RawSession rs(Role::kClient, quiet());
  rs.peer->Send(WU(flag::kSYN, 2, 0));
  auto st = rs.Accept();
  ASSERT_TRUE(st);
  rs.peer->Recv();  // ACK
  rs.peer->Send(Data(flag::kFIN, 2, 3), "end");
  // The peer's FIN arrives with the last data, so the read returns the data and then EOF.
  auto [data, err] = rs.Read(*st, 10);
  EXPECT_EQ(data, "end");
  EXPECT_TRUE(Is(err, Errc::kEOF)) << err.Message();
  ASSERT_FALSE(rs.Write(*st, "still"));  // writes go on after the peer's FIN
  EXPECT_EQ(rs.peer->Recv()->payload, "still");
  // Close runs on the session's io thread; Run waits for the coroutine's result.
  rs.io.Run<bool>([s = *st]() -> boost::asio::awaitable<bool> {
    s->Close();
    co_return true;
  });
  EXPECT_EQ(rs.peer->Recv()->h, WU(flag::kFIN, 2, 0));
  // Once both sides have sent FIN the session no longer counts the stream.
  EXPECT_EQ(rs.io.Run<size_t>([s = rs.session]() -> boost::asio::awaitable<size_t> {
    co_return s->NumStreams();
  }),
            0u);  // both sides closed: forgotten
  EXPECT_TRUE(Is(rs.Write(*st, "x"), Errc::kStreamClosed));
}

TEST(Session, CloseTimeoutResets) {
  Settings s = quiet();
  // After this side's FIN, the peer has 200 ms to send its own before the stream is reset.
  s.StreamCloseTimeout = 200ms;
  RawSession rs(Role::kClient, s);
  auto st = rs.Open();
  ASSERT_TRUE(st);
  rs.io.Run<bool>([st = *st]() -> boost::asio::awaitable<bool> {
    st->Close();
    co_return true;
  });
  rs.peer->Recv();  // SYN
  EXPECT_EQ(rs.peer->Recv()->h, WU(flag::kFIN, 1, 0));
  auto f = rs.peer->Recv(2s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h, WU(flag::kRST, 1, 0));
}

TEST(Session, ResetFailsPendingRead) {
  RawSession rs(Role::kClient, quiet());
  rs.peer->Send(WU(flag::kSYN, 2, 0));
  auto st = rs.Accept();
  ASSERT_TRUE(st);
  auto s = *st;
  auto fut = std::async(std::launch::async, [&] { return rs.Read(s, 1); });
  // The pause lets the read start waiting before the RST arrives, so the test covers a pending
  // read.
  std::this_thread::sleep_for(50ms);
  rs.peer->Send(WU(flag::kRST, 2, 0));
  EXPECT_TRUE(Is(fut.get().second, Errc::kStreamReset));
  EXPECT_TRUE(Is(rs.Write(s, "x"), Errc::kStreamReset));
}

TEST(Session, OpenTimeoutEndsSession) {
  Settings s = quiet();
  s.StreamOpenTimeout = 200ms;
  RawSession rs(Role::kClient, s);
  ASSERT_TRUE(rs.Open());
  // With no ACK within 200 ms the whole session ends, not only the stream.
  rs.peer->Recv();  // SYN, never acknowledged
  EXPECT_TRUE(rs.peer->ClosedWithoutData(2s));
  EXPECT_TRUE(Is(rs.Reason(), Errc::kOpenTimeout));
}

TEST(Session, EndDrainsReadsAndFailsTheRest) {
  RawSession rs(Role::kClient, quiet());
  rs.peer->Send(WU(flag::kSYN, 2, 0));
  rs.peer->Send(Data(0, 2, 4), "tail");
  auto st = rs.Accept();
  ASSERT_TRUE(st);
  // Half-closing the peer's side ends the connection for the session; the ACK it sent for Accept
  // is still there to read.
  rs.peer->CloseWrite();         // the connection ends
  EXPECT_TRUE(rs.peer->Recv());  // ACK
  // Waits up to about a second for the session to notice the end.
  for (int i = 0; i < 100 && !rs.Closed(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(rs.Closed());
  // Data received before the end can still be read, then EOF; writes, opens and accepts fail.
  auto [data, err] = rs.Read(*st, 10);
  EXPECT_EQ(data, "tail");
  EXPECT_TRUE(Is(err, Errc::kEOF));
  EXPECT_TRUE(rs.Write(*st, "x"));
  EXPECT_FALSE(rs.Open());
  auto accept = rs.Accept();
  ASSERT_FALSE(accept);
  EXPECT_EQ(accept.error().Message(), rs.Reason().Message());
}

TEST(Session, ReadDeadline) {
  RawSession rs(Role::kClient, quiet());
  rs.peer->Send(WU(flag::kSYN, 2, 0));
  auto st = rs.Accept();
  ASSERT_TRUE(st);
  auto s = *st;
  auto start = std::chrono::steady_clock::now();
  auto fut = std::async(std::launch::async, [&] { return rs.Read(s, 1); });
  std::this_thread::sleep_for(50ms);
  // Post runs on the io thread, so the deadline changes while the read is already waiting.
  rs.io.Post([s] { s->SetReadDeadline(Clock::now() + 100ms); });  // while the read waits
  EXPECT_TRUE(Is(fut.get().second, Errc::kTimeout));
  // 50 ms before the deadline was set plus 100 ms to it, less 10 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  // Clearing the deadline lets the next read wait until data arrives.
  rs.io.Post([s] { s->SetReadDeadline(std::nullopt); });
  rs.peer->Send(Data(0, 2, 1), "k");
  EXPECT_EQ(rs.Read(s, 1).first, "k");
}

}  // namespace
}  // namespace mux

namespace mux {
namespace {

TEST(Session, UsableFromPlainThreads) {
  // A plain thread drives streams through the io thread and can give up through
  // its context.
  RawSession rs(Role::kClient, quiet());
  // RunSync runs the call on the session's executor and waits on this thread, returning nothing if
  // the context ends first.
  auto ex = rs.session->Executor();
  base::Context ctx;
  auto st = base::RunSync<base::Result<std::shared_ptr<Stream>>>(
      ex, ctx, [s = rs.session] { return s->Open(); });
  // The outer check is that RunSync finished, the inner one that Open succeeded.
  ASSERT_TRUE(st && *st);
  auto stream = **st;
  auto err = base::RunSync<base::Error>(ex, ctx, [stream] {
    return stream->Write(boost::asio::buffer("ping", 4));
  });
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
  EXPECT_EQ(rs.peer->Recv()->h.type, 1);  // SYN
  EXPECT_EQ(rs.peer->Recv()->payload, "ping");

  // A context that ends after 100 ms, long before any data would arrive.
  base::Context short_ = base::Context().WithTimeout(100ms);
  std::vector<uint8_t> buf(8);
  auto start = std::chrono::steady_clock::now();
  auto r = base::RunSync<base::Result<size_t>>(ex, short_, [stream, &buf] {
    return stream->Read(boost::asio::buffer(buf));
  });
  EXPECT_FALSE(r);  // the context ended first
  // The read was abandoned when the context ended, not after waiting for data.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The stream is still usable after the abandoned read.
  rs.peer->Send(Data(0, 1, 2), "ok");
  EXPECT_EQ(rs.Read(stream, 2).first, "ok");
}

}  // namespace
}  // namespace mux
