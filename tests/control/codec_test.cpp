#include "control/codec.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mux/mux.h"
#include "support/rawpeer.h"

namespace control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RawSession;

// A codec on an accepted stream whose peer is the raw-frame test peer.
struct CodecFixture {
  CodecFixture() : rs(mux::Role::kClient, quiet()) {
    rs.peer->Send(mux::MakeHeader(mux::FrameType::kWindowUpdate, mux::flag::kSYN, 2, 0));
    auto st = rs.Accept();
    stream = *st;
    codec = std::make_shared<Codec>(stream);
    rs.peer->Recv();  // ACK
    // Open the peer's window fully so big lines can flow.
  }
  static mux::Settings quiet() {
    mux::Settings s = mux::Config();
    s.EnableKeepAlive = false;
    return s;
  }
  void feed(const std::string& bytes) {
    rs.peer->Send(mux::MakeHeader(mux::FrameType::kData, 0, 2, uint32_t(bytes.size())), bytes);
  }
  Codec::Peeked peek() {
    auto c = codec;
    return rs.io.Run<Codec::Peeked>([c] { return c->Peek(); });
  }
  RawSession rs;
  std::shared_ptr<mux::Stream> stream;
  std::shared_ptr<Codec> codec;
};

TEST(Codec, LinesAndEnvelopes) {
  CodecFixture f;
  f.feed("{\"type\":\"ping\",\"id\":42,\"extra\":[1,2]}\r\n{\"id\":7,\"type\":\"welcome\"}\n");
  auto a = f.peek();
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.type, "ping");
  EXPECT_EQ(a.id, 42u);
  EXPECT_EQ(a.raw, "{\"type\":\"ping\",\"id\":42,\"extra\":[1,2]}");  // CR dropped
  auto b = f.peek();
  EXPECT_EQ(b.type, "welcome");
  EXPECT_EQ(b.id, 7u);
}

TEST(Codec, EnvelopeRules) {
  struct Case {
    std::string line;
    bool ok;
    std::string type;
    uint64_t id;
  } cases[] = {
      {"{}", true, "", 0},
      {"{\"type\":\"x\"}", true, "x", 0},
      {"{\"id\":18446744073709551615,\"type\":\"x\"}", true, "x", UINT64_MAX},
      {"", false, "", 0},
      {"[1]", false, "", 0},
      {"{\"type\":5}", false, "", 0},
      {"{\"type\":\"x\",\"id\":-1}", false, "", 0},
      {"{\"type\":\"x\",\"id\":1.5}", false, "", 0},
      {"{\"type\":\"x\",\"id\":\"1\"}", false, "", 0},
      {"{\"type\":\"x\",\"id\":18446744073709551616}", false, "", 0},
      {"not json", false, "", 0},
  };
  for (const auto& c : cases) {
    auto env = DecodeEnvelope(c.line);
    EXPECT_EQ(env.ok(), c.ok) << c.line;
    if (env.ok()) {
      EXPECT_EQ(env->type, c.type);
      EXPECT_EQ(env->id, c.id);
    }
  }
}

TEST(Codec, EmptyLineIsADecodeError) {
  CodecFixture f;
  f.feed("\n");
  auto p = f.peek();
  EXPECT_TRUE(p.err);
  EXPECT_EQ(p.type, "");
}

TEST(Codec, LongLineFailsBeforeItsEnd) {
  CodecFixture f;
  // 5,000,000 bytes without a line end, sent in window-sized pieces by a thread
  // while the codec reads; the codec must give up after 65 buffer loads.
  std::thread sender([&] {
    std::string chunk(200000, 'a');
    for (int i = 0; i < 25; i++) {
      f.feed(chunk);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto p = f.peek();
  sender.join();
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.Message(), "control: linha excede 4194304 bytes");
  // It stopped reading before the end: bytes are still buffered in the stream.
  EXPECT_GT(f.stream->Buffered(), 0u);
}

TEST(Codec, LimitIsCheckedOnlyAfterWholeBufferLoads) {
  CodecFixture f;
  // 64 full loads plus a newline within the next load is still one line.
  std::string line(kMaxLineBytes + 1000, 'b');
  std::thread sender([&] {
    for (size_t off = 0; off < line.size(); off += 200000) f.feed(line.substr(off, 200000));
    f.feed("\n");
  });
  auto p = f.peek();
  sender.join();
  EXPECT_EQ(p.raw.size(), line.size());
  EXPECT_TRUE(p.err);  // not JSON, but read whole
  EXPECT_NE(p.err.Message(), "control: linha excede 4194304 bytes");
}

TEST(Codec, MessageTexts) {
  EXPECT_EQ(EncodePong(42), "{\"id\":42,\"type\":\"pong\"}");
  EXPECT_EQ(
      Encode(Hello{1, 7, "aa:bb", "0.1.2", ""}),
      "{\"type\":\"hello\",\"id\":1,\"cliente_id\":7,\"mac\":\"aa:bb\",\"version\":\"0.1.2\"}");
  EXPECT_EQ(Encode(Hello{1, 7, "aa:bb", "0.1.2", "pc<1>"}),
            "{\"type\":\"hello\",\"id\":1,\"cliente_id\":7,\"mac\":\"aa:bb\",\"version\":\"0.1.2\","
            "\"hostname\":\"pc\\u003c1\\u003e\"}");
  EXPECT_EQ(Encode(RequestPort{3, 9, "tcp"}),
            "{\"type\":\"request_port\",\"id\":3,\"device_id\":9,\"mode\":\"tcp\"}");
  EXPECT_EQ(Encode(RequestHTTPSTunnel{4, 1}),
            "{\"type\":\"request_https_tunnel\",\"id\":4,\"device_id\":1}");
  EXPECT_EQ(Encode(ReleasePort{5, 1}), "{\"type\":\"release_port\",\"id\":5,\"device_id\":1}");
  auto pa = DecodePortAssigned(
      "{\"type\":\"port_assigned\",\"id\":3,\"device_id\":\"x\",\"public_port\":30001,"
      "\"public_host\":\"gw\",\"more\":true}");
  EXPECT_EQ(pa.id, 3u);
  EXPECT_EQ(pa.deviceID, 0);  // wrong kind: left at zero, the rest decodes
  EXPECT_EQ(pa.publicPort, 30001);
  EXPECT_EQ(pa.publicHost, "gw");
}

TEST(Codec, ConcurrentWritesStayWhole) {
  CodecFixture f;
  auto c = f.codec;
  std::string a(300000, 'A'), b(300000, 'B');  // each more than the peer's window
  auto wa = asio::co_spawn(f.rs.io.io(), c->Write(a), asio::use_future);
  auto wb = asio::co_spawn(f.rs.io.io(), c->Write(b), asio::use_future);
  // The peer reads and grants window as it goes.
  std::string got;
  while (got.size() < a.size() + b.size() + 2) {
    auto fr = f.rs.peer->Recv();
    ASSERT_TRUE(fr);
    if (fr->h.type != 0) continue;
    got += fr->payload;
    f.rs.peer->Send(mux::MakeHeader(mux::FrameType::kWindowUpdate, 0, 2, fr->h.length));
  }
  EXPECT_FALSE(wa.get());
  EXPECT_FALSE(wb.get());
  auto nl = got.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = got.substr(0, nl), second = got.substr(nl + 1);
  ASSERT_FALSE(second.empty());
  second.pop_back();
  EXPECT_TRUE((first == a && second == b) || (first == b && second == a));
}

}  // namespace
}  // namespace control
