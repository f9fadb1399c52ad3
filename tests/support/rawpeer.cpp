/*
 * Implements the raw-frame test harness. RawSession starts a mux session on one end of a Unix
 * socket pair and hands the other end to RawPeer, which writes and reads frame bytes with blocking
 * system calls and poll-based deadlines. After construction, the session is reached only through
 * IoThread::Run or Post, so its coroutines run on the io thread while the test thread blocks on a
 * future. Recv decodes a fixed-size header and reads a payload for data frames only. RecvSkipping
 * filters frames on top of Recv under one shared deadline.
 */
#include "support/rawpeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "mux/transport.h"

namespace testsupport {

using namespace std::chrono;
namespace asio = boost::asio;

RawPeer::~RawPeer() {
  // The peer owns fd_. Closing it is what the session sees as the peer's end of the connection.
  if (fd_ >= 0) ::close(fd_);
}

void RawPeer::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL stops a send to a closed socket from raising SIGPIPE and killing the test
    // process. send may write fewer bytes than asked, which is why this loops.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the session went away; the test's checks tell
    off += static_cast<size_t>(n);
  }
}

void RawPeer::Send(const mux::FrameHeader& h, const std::string& payload) {
  auto hdr = mux::EncodeHeader(h);
  SendRaw(std::string(hdr.begin(), hdr.end()) + payload);
}

bool RawPeer::readExact(char* p, size_t n, steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // The remaining time is recomputed on each pass, so several partial reads share one deadline.
    // A deadline already passed becomes 0, so poll only checks readiness once.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd pfd{fd_, POLLIN, 0};
    // A poll timeout or error returns false. Bytes already copied into p stay there, and the read
    // is incomplete.
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t r = ::recv(fd_, p + got, n - got, 0);
    // A recv of 0 means the session closed its end. A negative value is an error. Both end the
    // read.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<Frame> RawPeer::Recv(milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  char hdr[mux::kHeaderSize];
  if (!readExact(hdr, sizeof hdr, deadline)) return std::nullopt;
  Frame f;
  f.h = mux::DecodeHeader(
      std::span<const uint8_t, mux::kHeaderSize>(reinterpret_cast<uint8_t*>(hdr), sizeof hdr));
  // Payload bytes are read after the header only for data frames. Every other frame type comes
  // back with an empty payload, whatever its length field holds.
  if (f.h.type == static_cast<uint8_t>(mux::FrameType::kData) && f.h.length > 0) {
    f.payload.resize(f.h.length);
    // The payload gets 10 s beyond the header's deadline, so a frame whose header arrived just
    // before the timeout can still be read whole.
    if (!readExact(f.payload.data(), f.h.length, deadline + seconds(10))) return std::nullopt;
  }
  return f;
}

std::optional<Frame> RawPeer::RecvSkipping(milliseconds timeout, bool skipPings,
                                           bool skipPlainUpdates) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // This is checked before each Recv, so skipped frames use up the same overall timeout. For
    // example, with 1000 ms and a ping arriving at 300 ms, the next Recv gets about 700 ms.
    if (left.count() <= 0) return std::nullopt;
    auto f = Recv(left);
    if (!f) return f;
    if (skipPings && f->h.type == static_cast<uint8_t>(mux::FrameType::kPing)) continue;
    // Only window updates with flags equal to zero are skipped. Any flag bit set makes the frame
    // reach the test.
    if (skipPlainUpdates && f->h.type == static_cast<uint8_t>(mux::FrameType::kWindowUpdate) &&
        f->h.flags == 0) {
      continue;
    }
    return f;
  }
}

bool RawPeer::ClosedWithoutData(milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  // A timeout or poll error means the session did not close in time.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // A close with our bytes still unread shows as a reset rather than an end.
  ssize_t r = ::recv(fd_, &c, 1, 0);
  // A positive r means the session sent data, so the result is false. That byte has then been
  // consumed.
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

bool RawPeer::Quiet(milliseconds period) {
  pollfd pfd{fd_, POLLIN, 0};
  // The result is 0 only when the whole period passes with nothing readable. A close also makes
  // the socket readable, so it does not count as quiet.
  return ::poll(&pfd, 1, static_cast<int>(period.count())) == 0;
}

// This is a half-close: the session reads end of stream while the peer can still receive.
void RawPeer::CloseWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// The work guard keeps io_.run() from returning while no work is queued. Members are built in
// declaration order, so io_ and work_ exist before the thread starts.
IoThread::IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

IoThread::~IoThread() {
  // Releasing the guard and then calling stop makes run return even with handlers still pending.
  // join then waits for the thread to exit.
  work_.reset();
  io_.stop();
  thread_.join();
}

void IoThread::Post(std::function<void()> f) {
  // f runs later on the io thread. The caller does not wait for it.
  asio::post(io_, std::move(f));
}

RawSession::RawSession(mux::Role role, mux::Settings s) {
  int fds[2];
  // SOCK_CLOEXEC keeps both ends from being inherited by processes the test spawns.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair");
  }
  asio::local::stream_protocol::socket sock(io.io());
  // fds[0] now belongs to the asio socket, which moves into the transport. fds[1] goes to RawPeer.
  sock.assign(asio::local::stream_protocol(), fds[0]);
  session = mux::Session::Start(
      std::make_unique<mux::SocketTransport<asio::local::stream_protocol::socket>>(std::move(sock)),
      role, s);
  peer = std::make_unique<RawPeer>(fds[1]);
}

RawSession::~RawSession() {
  auto s = session;
  // The copied shared_ptr keeps the session alive inside the posted task after this object's
  // members are destroyed. Close is only queued here, not awaited.
  io.Post([s] { s->Close(); });
  // Let the session's tasks see the close before the io thread stops.
  std::this_thread::sleep_for(milliseconds(5));
}

base::Result<std::shared_ptr<mux::Stream>> RawSession::Open() {
  auto s = session;
  // Run blocks the test thread until the coroutine returns on the io thread, or throws "timed out"
  // after its default 10 s.
  return io.Run<base::Result<std::shared_ptr<mux::Stream>>>([s] { return s->Open(); });
}

base::Result<std::shared_ptr<mux::Stream>> RawSession::Accept() {
  auto s = session;
  return io.Run<base::Result<std::shared_ptr<mux::Stream>>>([s] { return s->Accept(); });
}

base::Error RawSession::Write(const std::shared_ptr<mux::Stream>& st, const std::string& data) {
  return io.Run<base::Error>([st, &data] { return st->Write(asio::buffer(data)); });
}

std::pair<std::string, base::Error> RawSession::Read(const std::shared_ptr<mux::Stream>& st,
                                                     size_t n) {
  return io.Run<std::pair<std::string, base::Error>>(
      [st, n]() -> asio::awaitable<std::pair<std::string, base::Error>> {
        // The buffer is sized to n up front, and each read fills the unfilled tail. On error it is
        // trimmed to what arrived: for n=10, reads of 4 bytes and then an error return 4 bytes and
        // that error.
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
          auto r = co_await st->Read(asio::buffer(out.data() + got, n - got));
          if (!r) {
            out.resize(got);
            co_return std::make_pair(out, r.error());
          }
          got += *r;
        }
        co_return std::make_pair(out, base::Error());
      });
}

bool RawSession::Closed() {
  auto s = session;
  // The state is read inside a coroutine on the io thread, the same thread the session's tasks run
  // on.
  return io.Run<bool>([s]() -> asio::awaitable<bool> { co_return s->IsClosed(); });
}

base::Error RawSession::Reason() {
  auto s = session;
  return io.Run<base::Error>([s]() -> asio::awaitable<base::Error> { co_return s->CloseReason(); });
}

}  // namespace testsupport
