/*
 * Implements the session multiplexer with three coroutines per session on one executor. The reader
 * parses frame headers and copies data payloads into per-stream buffers. The writer drains a queue
 * of encoded frames in batches under a write timeout. The optional pinger sends keep-alive pings.
 * Streams queue data frames together with a WriteOp that lives on their own coroutine frame, then
 * wait until the writer reports the batch written or failed. Windows grow through window-update
 * frames and through sendWindowUpdate after reads. closeWith is the single exit: it fails queued
 * writes, wakes every waiter and drops all streams, and loops recheck closed_ after each wait.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/waiter.h"
#include "mux/mux.h"

namespace mux {

using namespace asio::experimental::awaitable_operators;

namespace {

// Completion token that delivers the error code in a tuple instead of throwing, so waits report
// failure and cancellation by value.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Waits that must not be abandoned half-way (the frame still references memory
// of the waiting coroutine).
auto uncancellable() {
  // The empty cancellation slot means cancelling the awaiting coroutine never reaches this wait.
  return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                      asio::as_tuple(asio::use_awaitable));
}

constexpr size_t kReadBufferSize = 64 * 1024;
// Caps the frames gathered into one WriteAll; any further frames wait for the next batch.
constexpr size_t kMaxBatchFrames = 512;
// Open refuses ids from here on. The last client id is 0xFFFFFFFD and the last server id is
// 0xFFFFFFFC, so nextID_ += 2 never wraps.
constexpr uint32_t kLastStreamID = 0xFFFFFFFE;

class ErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mux"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::kSessionShutdown:
        return "session shutdown";
      case Errc::kRemoteGoAway:
        return "remote end is not accepting connections";
      case Errc::kStreamReset:
        return "stream reset";
      case Errc::kStreamClosed:
        return "stream closed";
      case Errc::kTimeout:
        return "i/o deadline reached";
      case Errc::kWriteTimeout:
        return "connection write timeout";
      case Errc::kKeepAliveTimeout:
        return "keepalive timeout";
      case Errc::kStreamsExhausted:
        return "streams exhausted";
      case Errc::kProtocolErrorReceived:
        return "remote end sent go away: protocol error";
      case Errc::kInternalErrorReceived:
        return "remote end sent go away: internal error";
      case Errc::kUnexpectedGoAway:
        return "remote end sent an unknown go away code";
      case Errc::kInvalidVersion:
        return "invalid protocol version";
      case Errc::kInvalidType:
        return "invalid frame type";
      case Errc::kWindowExceeded:
        return "receive window exceeded";
      case Errc::kDuplicateStream:
        return "duplicate stream";
      case Errc::kDuplicateFIN:
        return "second FIN on a half-closed stream";
      case Errc::kOpenTimeout:
        return "stream open timeout";
      case Errc::kEOF:
        return "EOF";
      case Errc::kCanceled:
        return "operation canceled";
    }
    // Reached for integers that are no Errc, such as 0.
    return "unknown mux error";
  }
};

base::Error ioError(const char* op, const ErrorCode& ec) {
  return base::Error::Wrap(op, base::Error::WithCode(ec.message(), ec));
}

}  // namespace

const std::error_category& Category() {
  static const ErrorCategory c;
  return c;
}

std::error_code MakeErrorCode(Errc e) {
  return {static_cast<int>(e), Category()};
}

base::Error MakeError(Errc e) {
  return base::Error::WithCode(Category().message(static_cast<int>(e)), MakeErrorCode(e));
}

Settings DefaultSettings() {
  return Settings{};
}

Settings Config() {
  Settings s = DefaultSettings();
  // Only MaxStreamWindowSize (4 MiB instead of 256 KiB) and LogDiagnostics differ from Settings{};
  // the other fields repeat the defaults.
  s.AcceptBacklog = 256;
  s.EnableKeepAlive = true;
  s.KeepAliveInterval = std::chrono::seconds(30);
  s.ConnectionWriteTimeout = std::chrono::seconds(10);
  s.MaxStreamWindowSize = 4 * 1024 * 1024;
  s.StreamOpenTimeout = std::chrono::seconds(75);
  s.StreamCloseTimeout = std::chrono::seconds(300);
  s.LogDiagnostics = false;
  return s;
}

// ---------------------------------------------------------------------------
// Session state that the header does not need to show.

struct Session::WriteOp {
  explicit WriteOp(const asio::any_io_executor& ex) : w(ex) {}
  base::Waiter w;
  // Stream::Write waits until this is set, and the queued frame's data and this op must stay alive
  // until then.
  bool done = false;
  std::optional<Errc> failed;  // why the frame was not written
};

struct Session::Impl {
  explicit Impl(const asio::any_io_executor& ex)
      : writerWake(ex),
        writeTimer(ex),
        acceptWake(ex),
        openWake(ex),
        closedWake(ex),
        pingTimer(ex),
        pingWake(ex) {}

  // Reader: frames are parsed out of rbuf[rstart, rend).
  std::unique_ptr<uint8_t[]> rbuf{new uint8_t[kReadBufferSize]};
  // rstart is the first unparsed byte and rend the end of the bytes read so far.
  size_t rstart = 0, rend = 0;

  // Writer: whole frames, written in batches by one task.
  struct Out {
    std::array<uint8_t, kHeaderSize> hdr;
    const uint8_t* data;
    size_t len;
    // Null for control frames. For data frames both op and data point into the writing coroutine's
    // memory.
    WriteOp* op;
  };
  std::deque<Out> outQ;
  std::vector<Out> batch;
  std::vector<asio::const_buffer> bufs;
  base::Waiter writerWake;
  bool writing = false;
  bool writeTimedOut = false;
  // Lets a late write-timer callback tell that its batch already finished: it acts only while a
  // write runs and the generation still matches.
  uint64_t writeGen = 0;
  asio::steady_timer writeTimer;

  std::deque<std::shared_ptr<Stream>> acceptQ;
  base::Waiter acceptWake;
  base::Waiter openWake;  // a pending open was acknowledged
  base::Waiter closedWake;

  asio::steady_timer pingTimer;
  uint32_t pingCounter = 0;
  // The opaque value of the outstanding ping, cleared when the matching ACK arrives.
  std::optional<uint32_t> awaitingPing;
  base::Waiter pingWake;
};

struct Stream::Waiters {
  explicit Waiters(const asio::any_io_executor& ex) : read(ex), send(ex) {}
  base::Waiter read;
  base::Waiter send;  // window opened, a write finished, or the stream ended
};

struct Stream::Timer {
  explicit Timer(const asio::any_io_executor& ex) : t(ex) {}
  asio::steady_timer t;
};

// ---------------------------------------------------------------------------
// Session

Session::Session(std::unique_ptr<Transport> t, Role role, Settings s)
    : ex_(t->Executor()),
      t_(std::move(t)),
      role_(role),
      s_(s),
      impl_(std::make_unique<Impl>(ex_)),
      nextID_(role == Role::kClient ? 1 : 2) {
  // A window below the initial 256 KiB is raised to it. A backlog below 1 would block every Open
  // and refuse every incoming stream.
  if (s_.MaxStreamWindowSize < kInitialStreamWindow) s_.MaxStreamWindowSize = kInitialStreamWindow;
  if (s_.AcceptBacklog < 1) s_.AcceptBacklog = 1;
}

Session::~Session() = default;

std::shared_ptr<Session> Session::Start(std::unique_ptr<Transport> t, Role role, Settings s) {
  std::shared_ptr<Session> session(new Session(std::move(t), role, s));
  session->start();
  return session;
}

void Session::start() {
  auto self = shared_from_this();
  // A task that ends with an exception takes the session down with it.
  auto onEnd = [self](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      self->closeWith(base::Error::New(std::string("internal error: ") + x.what()));
    }
  };
  asio::co_spawn(ex_, readLoop(), onEnd);
  asio::co_spawn(ex_, writeLoop(), onEnd);
  // Without keep-alive, a silent peer is noticed only through failed reads or writes.
  if (s_.EnableKeepAlive) asio::co_spawn(ex_, pingLoop(), onEnd);
}

asio::awaitable<ErrorCode> Session::fill(size_t need) {
  Impl& m = *impl_;
  // Example: with need 12 and 5 bytes buffered at rstart 65530, 65530+12 exceeds 65536, so the 5
  // bytes move to the front before reading.
  if (m.rend - m.rstart >= need) co_return ErrorCode();
  if (m.rstart + need > kReadBufferSize) {
    std::memmove(m.rbuf.get(), m.rbuf.get() + m.rstart, m.rend - m.rstart);
    m.rend -= m.rstart;
    m.rstart = 0;
  }
  while (m.rend - m.rstart < need) {
    auto [ec, n] =
        co_await t_->ReadSome(asio::buffer(m.rbuf.get() + m.rend, kReadBufferSize - m.rend));
    if (ec) co_return ec;
    m.rend += n;
  }
  co_return ErrorCode();
}

// Reads and drops n payload bytes, a buffer at a time.
asio::awaitable<ErrorCode> Session::skip(size_t n) {
  Impl& m = *impl_;
  while (n > 0) {
    // Once the buffer runs empty it is reset and refilled whole; bytes past n stay buffered for
    // the next header.
    if (m.rend == m.rstart) {
      m.rstart = m.rend = 0;
      auto [ec, got] = co_await t_->ReadSome(asio::buffer(m.rbuf.get(), kReadBufferSize));
      if (ec) co_return ec;
      m.rend = got;
    }
    size_t take = std::min(n, m.rend - m.rstart);
    m.rstart += take;
    n -= take;
  }
  co_return ErrorCode();
}

asio::awaitable<void> Session::readLoop() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  while (!closed_) {
    // Headers and data payloads are read only here, so frames are handled strictly in arrival
    // order and a slow payload stalls every stream.
    if (ErrorCode ec = co_await fill(kHeaderSize)) {
      closeWith(ioError("read", ec));
      co_return;
    }
    FrameHeader h =
        DecodeHeader(std::span<const uint8_t, kHeaderSize>(m.rbuf.get() + m.rstart, kHeaderSize));
    m.rstart += kHeaderSize;
    if (h.version != kProtocolVersion) {
      closeWith(MakeError(Errc::kInvalidVersion));  // no go away for a malformed header
      co_return;
    }
    // Types above 3 fall to default and end the session without a go away, like a bad version.
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        if (ErrorCode ec = co_await handleStreamFrame(h)) {
          closeWith(ioError("read", ec));
          co_return;
        }
        break;
      case FrameType::kPing:
        handlePing(h);
        break;
      case FrameType::kGoAway:
        handleGoAway(h);
        break;
      default:
        closeWith(MakeError(Errc::kInvalidType));
        co_return;
    }
  }
}

asio::awaitable<ErrorCode> Session::handleStreamFrame(const FrameHeader& h) {
  Impl& m = *impl_;
  const bool isData = h.type == static_cast<uint8_t>(FrameType::kData);
  std::shared_ptr<Stream> s;
  if (h.Has(flag::kSYN)) {
    // A duplicate SYN ends the session with a protocol-error go away. Returning no error code lets
    // the loop stop through closed_ instead of reporting a read failure.
    if (streams_.count(h.streamID) > 0) {
      protocolError(Errc::kDuplicateStream);
      co_return ErrorCode();
    }
    // The backlog counts streams the reader created but Accept has not taken. Beyond it the SYN
    // gets an RST, and its payload is skipped so the next header stays aligned.
    if (static_cast<int>(m.acceptQ.size()) >= s_.AcceptBacklog) {
      // Refused: the stream is forgotten at once.
      sendControl(static_cast<uint8_t>(FrameType::kWindowUpdate), flag::kRST, h.streamID, 0);
      if (isData) co_return co_await skip(h.length);
      co_return ErrorCode();
    }
    // The ACK is sent by Accept, so the peer's open stays unacknowledged until the application
    // takes the stream.
    s.reset(new Stream(shared_from_this(), h.streamID, Stream::State::kSYNReceived));
    streams_.emplace(h.streamID, s);
    m.acceptQ.push_back(s);
    m.acceptWake.Notify();
  } else {
    auto it = streams_.find(h.streamID);
    if (it == streams_.end()) {
      // Unknown or forgotten stream: payload is read and dropped, the rest ignored.
      if (isData) co_return co_await skip(h.length);
      co_return ErrorCode();
    }
    s = it->second;
  }

  // The ACK settles an open from this side: the open timer is destroyed and a waiting Open may go
  // ahead, since one acknowledgement fewer is pending.
  if (h.Has(flag::kACK) && s->state_ == Stream::State::kSYNSent) {
    s->state_ = Stream::State::kEstablished;
    s->timer_.reset();
    pendingAcks_--;
    m.openWake.Notify();
  }

  if (isData) {
    // The sender must stay within the window granted to it. Example: with recvWindow_ 1000, a
    // 1500-byte frame ends the session.
    if (h.length > s->recvWindow_) {
      protocolError(Errc::kWindowExceeded);
      co_return ErrorCode();
    }
    s->recvWindow_ -= h.length;
    if (h.length > 0) {
      // reserve may move or reallocate rbuf_. receiving_ stops Read from freeing that buffer while
      // this coroutine is suspended mid-payload.
      uint8_t* dst = s->reserve(h.length);
      s->receiving_ = true;
      size_t have = std::min<size_t>(h.length, m.rend - m.rstart);
      std::memcpy(dst, m.rbuf.get() + m.rstart, have);
      m.rstart += have;
      size_t got = have;
      // The rest goes straight from the connection into the stream's buffer.
      while (got < h.length) {
        auto [ec, n] = co_await t_->ReadSome(asio::buffer(dst + got, h.length - got));
        if (ec) {
          s->receiving_ = false;
          co_return ec;
        }
        got += n;
      }
      s->receiving_ = false;
      // rend_ advances only after the whole payload has arrived, so readers never see part of a
      // frame.
      s->rend_ += h.length;
      if (s->waiters_) s->waiters_->read.Notify();
    }
  } else if (h.length > 0) {
    // Increments are summed in 64 bits and saturate: 0xFFFFFF00 plus 0x200 gives 0xFFFFFFFF.
    uint64_t w = uint64_t(s->sendWindow_) + h.length;
    s->sendWindow_ = w > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(w);
    if (s->waiters_) s->waiters_->send.Notify();
  }

  if (h.Has(flag::kFIN)) {
    if (s->remoteClosed_) {
      protocolError(Errc::kDuplicateFIN);
      co_return ErrorCode();
    }
    s->remoteClosed_ = true;
    if (s->waiters_) s->waiters_->read.Notify();
    // With both sides closed the stream leaves streams_, and its holders can still drain the
    // buffered bytes.
    if (s->localClosed_) forget(*s);
  }
  if (h.Has(flag::kRST)) {
    // An RST forgets the stream at once and wakes its readers and writers, which then fail with
    // kStreamReset.
    s->reset_ = true;
    forget(*s);
    s->wakeAll();
  }
  co_return ErrorCode();
}

void Session::handlePing(const FrameHeader& h) {
  // A request is echoed with ACK and the same opaque value; an answer that is not the outstanding
  // value is ignored.
  if (h.Has(flag::kSYN)) {
    sendControl(static_cast<uint8_t>(FrameType::kPing), flag::kACK, 0, h.length);
    return;
  }
  Impl& m = *impl_;
  if (m.awaitingPing && *m.awaitingPing == h.length) {
    m.awaitingPing.reset();
    m.pingWake.Notify();
  }
}

void Session::handleGoAway(const FrameHeader& h) {
  // The code travels in the length field. A normal go away only stops new Opens, and existing
  // streams carry on.
  switch (h.length) {
    case goaway::kNormal:
      remoteGoAway_ = true;
      return;
    case goaway::kProtocolError:
      closeWith(MakeError(Errc::kProtocolErrorReceived));
      return;
    case goaway::kInternalError:
      closeWith(MakeError(Errc::kInternalErrorReceived));
      return;
    default:
      closeWith(MakeError(Errc::kUnexpectedGoAway));
      return;
  }
}

void Session::enqueue(const FrameHeader& h, const uint8_t* data, size_t len, WriteOp* op) {
  impl_->outQ.push_back(Impl::Out{EncodeHeader(h), data, len, op});
  // Only the change from empty wakes the writer, because the writer waits only when the queue is
  // empty.
  if (impl_->outQ.size() == 1) impl_->writerWake.Notify();
}

void Session::sendControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  // Frames are dropped once closed, which is why protocolError queues its go away through enqueue
  // directly.
  if (closed_) return;
  enqueue(FrameHeader{kProtocolVersion, type, flags, id, length});
}

asio::awaitable<void> Session::writeLoop() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  // The timer callback holds only a weak reference, so a pending timer does not keep the session
  // alive.
  std::weak_ptr<Session> weak = self;
  for (;;) {
    while (m.outQ.empty()) {
      if (closed_) {
        // After protocolError the go away has now been written, so the connection is closed here
        // rather than in closeWith.
        if (flushThenClose_) t_->Close();
        co_return;
      }
      co_await m.writerWake.Wait(nothrow);
    }
    m.batch.clear();
    m.bufs.clear();
    while (!m.outQ.empty() && m.batch.size() < kMaxBatchFrames) {
      m.batch.push_back(m.outQ.front());
      m.outQ.pop_front();
    }
    for (const auto& o : m.batch) {
      m.bufs.emplace_back(o.hdr.data(), o.hdr.size());
      if (o.len > 0) m.bufs.emplace_back(o.data, o.len);
    }
    // One batch of frames gets the write timeout; a connection that takes longer
    // is dead and the session ends.
    m.writing = true;
    uint64_t gen = ++m.writeGen;
    m.writeTimer.expires_after(s_.ConnectionWriteTimeout);
    m.writeTimer.async_wait([weak, gen](ErrorCode ec) {
      auto s = weak.lock();
      if (ec || !s || !s->impl_->writing || s->impl_->writeGen != gen) return;
      s->impl_->writeTimedOut = true;
      // writeTimedOut makes the failed WriteAll below report kWriteTimeout, not kSessionShutdown,
      // to the waiting writers.
      s->closeWith(MakeError(Errc::kWriteTimeout));
    });
    ErrorCode ec = co_await t_->WriteAll(m.bufs);
    m.writing = false;
    m.writeTimer.cancel();
    std::optional<Errc> failed;
    if (ec) failed = m.writeTimedOut ? Errc::kWriteTimeout : Errc::kSessionShutdown;
    // Every op in the batch gets the same outcome, because WriteAll does not tell how far it got.
    for (auto& o : m.batch) {
      if (o.op != nullptr) {
        o.op->failed = failed;
        o.op->done = true;
        o.op->w.Notify();
      }
    }
    m.batch.clear();
    if (ec) {
      closeWith(ioError("write", ec));
      t_->Close();  // also after a go away that could not be written
      co_return;
    }
  }
}

asio::awaitable<void> Session::pingLoop() {
  auto self = shared_from_this();
  Impl& m = *impl_;
  while (!closed_) {
    m.pingTimer.expires_after(s_.KeepAliveInterval);
    co_await m.pingTimer.async_wait(nothrow);
    if (closed_) co_return;
    // Ping values count up from 0 and wrap at 2^32, and only the latest one is awaited.
    uint32_t id = m.pingCounter++;
    m.awaitingPing = id;
    sendControl(static_cast<uint8_t>(FrameType::kPing), flag::kSYN, 0, id);
    // The answer must come within the write timeout.
    auto deadline = Clock::now() + s_.ConnectionWriteTimeout;
    // The same timer now serves as the answer deadline; the loop waits again when woken by
    // anything but the matching ACK.
    m.pingTimer.expires_at(deadline);
    while (m.awaitingPing && !closed_ && Clock::now() < deadline) {
      co_await (m.pingWake.Wait(nothrow) || m.pingTimer.async_wait(nothrow));
    }
    if (closed_) co_return;
    if (m.awaitingPing) {
      closeWith(MakeError(Errc::kKeepAliveTimeout));
      co_return;
    }
  }
}

void Session::protocolError(Errc why) {
  // The peer learns why with a go away (code 1) before the connection closes.
  if (closed_) return;
  // Set before closeWith so that it leaves the transport open; the writer sends the go away and
  // then closes.
  flushThenClose_ = true;
  closeWith(MakeError(why));
  enqueue(MakeHeader(FrameType::kGoAway, 0, 0, goaway::kProtocolError));
  impl_->writerWake.Notify();
}

void Session::closeWith(base::Error err) {
  if (closed_) return;
  closed_ = true;
  closeErr_ = std::move(err);
  if (s_.LogDiagnostics) {
    std::fprintf(stderr, "[ERR] mux: session ended: %s\n", closeErr_.Message().c_str());
  }
  Impl& m = *impl_;
  // Frames not yet handed to the connection are dropped; their writers fail.
  for (auto& o : m.outQ) {
    if (o.op != nullptr) {
      o.op->failed = Errc::kSessionShutdown;
      o.op->done = true;
      o.op->w.Notify();
    }
  }
  m.outQ.clear();
  // protocolError() queues its go away after this and the writer closes the
  // connection once it is written; otherwise the connection closes now.
  if (!flushThenClose_) t_->Close();
  // Streams waiting for Accept are dropped without an RST, and Accept then returns closeErr_.
  m.acceptQ.clear();
  m.pingTimer.cancel();
  m.pingWake.Notify();
  m.acceptWake.Notify();
  m.openWake.Notify();
  m.writerWake.Notify();
  m.closedWake.Notify();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    // Destroying the timer cancels any open or close timeout, and woken waiters then see the
    // session closed.
    s->timer_.reset();
    s->wakeAll();
  }
  pendingAcks_ = 0;
}

void Session::Close() {
  closeWith(MakeError(Errc::kSessionShutdown));
}

void Session::forget(Stream& s) {
  // Reached from FIN, RST, Close and the close timer, possibly several times for the same stream.
  if (s.forgotten_) return;
  s.forgotten_ = true;
  s.timer_.reset();
  if (s.state_ == Stream::State::kSYNSent) {
    // A stream forgotten before its ACK stops counting against the open backlog.
    pendingAcks_--;
    impl_->openWake.Notify();
  }
  streams_.erase(s.id_);  // the caller still holds the stream
}

void Session::startOpenTimer(const std::shared_ptr<Stream>& s) {
  s->timer_ = std::make_unique<Stream::Timer>(ex_);
  s->timer_->t.expires_after(s_.StreamOpenTimeout);
  std::weak_ptr<Stream> weak = s;
  s->timer_->t.async_wait([weak](ErrorCode ec) {
    auto st = weak.lock();
    // The weak reference lets the stream be released first; destroying timer_ cancels the wait
    // with an error code.
    if (ec || !st || st->state_ != Stream::State::kSYNSent || st->forgotten_) return;
    // No acknowledgement in time: the whole session is given up.
    st->session_->closeWith(MakeError(Errc::kOpenTimeout));
  });
}

void Session::startCloseTimer(const std::shared_ptr<Stream>& s) {
  s->timer_ = std::make_unique<Stream::Timer>(ex_);
  s->timer_->t.expires_after(s_.StreamCloseTimeout);
  std::weak_ptr<Stream> weak = s;
  s->timer_->t.async_wait([weak](ErrorCode ec) {
    auto st = weak.lock();
    if (ec || !st || st->remoteClosed_ || st->forgotten_) return;
    // The peer never closed its side: reset the stream.
    Session& session = *st->session_;
    // An RST on a window update with zero increment tells the peer to drop the stream.
    session.sendControl(static_cast<uint8_t>(FrameType::kWindowUpdate), flag::kRST, st->id_, 0);
    st->reset_ = true;
    session.forget(*st);
    st->wakeAll();
  });
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Session::Open() {
  auto self = shared_from_this();
  // Cancellation is reported as an error value, never thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  Impl& m = *impl_;
  for (;;) {
    if (closed_) co_return closeErr_;
    if (remoteGoAway_) co_return MakeError(Errc::kRemoteGoAway);
    // At most AcceptBacklog opens may await their ACK. Further Opens wait for an ACK, a forgotten
    // stream or the session's end.
    if (pendingAcks_ < s_.AcceptBacklog) break;
    auto [ec] = co_await m.openWake.Wait(nothrow);
    if (ec) co_return MakeError(Errc::kCanceled);
  }
  // See kLastStreamID: the check runs before nextID_ advances, so the id never wraps.
  if (nextID_ >= kLastStreamID) co_return MakeError(Errc::kStreamsExhausted);
  uint32_t id = nextID_;
  nextID_ += 2;
  std::shared_ptr<Stream> s(new Stream(self, id, Stream::State::kSYNSent));
  s->opener_ = true;
  streams_.emplace(id, s);
  pendingAcks_++;
  s->sendWindowUpdate(true);  // SYN, with the window grown to its maximum
  // Without an ACK within StreamOpenTimeout the whole session closes.
  startOpenTimer(s);
  co_return s;
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Session::Accept() {
  auto self = shared_from_this();
  // Cancellation is reported as an error value, never thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  Impl& m = *impl_;
  while (m.acceptQ.empty()) {
    if (closed_) co_return closeErr_;
    auto [ec] = co_await m.acceptWake.Wait(nothrow);
    if (ec) co_return MakeError(Errc::kCanceled);
  }
  std::shared_ptr<Stream> s = std::move(m.acceptQ.front());
  m.acceptQ.pop_front();
  // Data may already be buffered, since the reader created the stream when the SYN arrived.
  s->state_ = Stream::State::kEstablished;
  s->sendWindowUpdate(true);  // ACK, with the window grown to its maximum
  co_return s;
}

asio::awaitable<void> Session::WaitClosed() {
  auto self = shared_from_this();
  while (!closed_) co_await impl_->closedWake.Wait(nothrow);
}

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<Session> s, uint32_t id, State st)
    : session_(std::move(s)), id_(id), state_(st) {}

Stream::~Stream() = default;

Stream::Waiters& Stream::waiters() {
  if (!waiters_) waiters_ = std::make_unique<Waiters>(session_->ex_);
  return *waiters_;
}

void Stream::wakeAll() {
  if (!waiters_) return;
  waiters_->read.Notify();
  waiters_->send.Notify();
}

uint16_t Stream::takeDueFlags() {
  if (!flagsDue_) return 0;
  flagsDue_ = false;
  return opener_ ? flag::kSYN : flag::kACK;
}

uint8_t* Stream::reserve(size_t n) {
  size_t live = rend_ - rpos_;
  // An empty buffer restarts at offset 0, so the front is reused.
  if (live == 0) rpos_ = rend_ = 0;
  if (rend_ + n <= rcap_) return rbuf_.get() + rend_;
  // Example: with capacity 100 and 20 live bytes at rpos_ 70, n=50 does not fit after rend_ 90,
  // but 20+50 does, so the live bytes move to the front. With n=90 the buffer grows to max(110,
  // 200) = 200.
  if (live + n <= rcap_) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, live);
  } else {
    size_t cap = std::max(live + n, rcap_ * 2);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
    if (live > 0) std::memcpy(grown.get(), rbuf_.get() + rpos_, live);
    rbuf_ = std::move(grown);
    rcap_ = cap;
  }
  rpos_ = 0;
  rend_ = live;
  return rbuf_.get() + rend_;
}

void Stream::sendWindowUpdate(bool force) {
  Session& s = *session_;
  if (forgotten_ || s.closed_) return;
  const uint32_t max = s.s_.MaxStreamWindowSize;
  // The window may grow by the maximum minus the bytes still buffered minus the window already
  // granted. Example: 256 KiB max, 100 KiB buffered and a 50 KiB window give 106 KiB.
  int64_t delta = int64_t(max) - int64_t(Buffered()) - int64_t(recvWindow_);
  uint16_t flags = force ? takeDueFlags() : (flagsDue_ ? takeDueFlags() : 0);
  // Small increments wait until they reach half the maximum, but a due SYN or ACK always goes out,
  // even with a zero increment.
  if (delta < int64_t(max / 2) && flags == 0) return;
  if (delta < 0) delta = 0;
  recvWindow_ += static_cast<uint32_t>(delta);
  s.sendControl(static_cast<uint8_t>(FrameType::kWindowUpdate), flags, id_,
                static_cast<uint32_t>(delta));
}

asio::awaitable<base::Error> Stream::waitData() {
  for (;;) {
    if (reset_) co_return MakeError(Errc::kStreamReset);
    // A stream that is forgotten or whose session is closed returns no error, so Read drains what
    // is buffered and then reports EOF.
    if (Buffered() > 0 || remoteClosed_ || session_->closed_ || forgotten_) co_return base::Error();
    if (readDeadline_ && Clock::now() >= *readDeadline_) co_return MakeError(Errc::kTimeout);
    if (readDeadline_) {
      // A timer per wait: the || operator cancels whichever wait did not finish first.
      asio::steady_timer t(session_->ex_, *readDeadline_);
      co_await (waiters().read.Wait(nothrow) || t.async_wait(nothrow));
    } else {
      co_await waiters().read.Wait(nothrow);
    }
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // nothrow waits do not throw on cancellation, so it is checked after every wake.
    if (cs.cancelled() != asio::cancellation_type::none) co_return MakeError(Errc::kCanceled);
  }
}

asio::awaitable<base::Error> Stream::WaitReadable() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await waitData();
}

asio::awaitable<base::Result<size_t>> Stream::Read(asio::mutable_buffer b) {
  auto self = shared_from_this();
  // Cancellation is reported as an error value, never thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A zero-length read returns at once, even on a reset or ended stream.
  if (b.size() == 0) co_return size_t{0};
  if (base::Error e = co_await waitData()) co_return e;
  if (Buffered() == 0) co_return MakeError(Errc::kEOF);
  size_t n = std::min(b.size(), Buffered());
  std::memcpy(b.data(), rbuf_.get() + rpos_, n);
  rpos_ += n;
  if (rpos_ == rend_ && !receiving_) {
    // Drained: an idle stream keeps no buffer.
    rbuf_.reset();
    rcap_ = rpos_ = rend_ = 0;
  }
  // Reading frees buffer space, which may let the window grow enough to send an update.
  sendWindowUpdate(false);
  co_return n;
}

asio::awaitable<base::Error> Stream::Write(asio::const_buffer b) {
  auto self = shared_from_this();
  // Cancellation is reported as an error value, never thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  // One write at a time on a stream; a second waits for the first to finish.
  while (writeBusy_) {
    auto [ec] = co_await waiters().send.Wait(nothrow);
    if (ec) co_return MakeError(Errc::kCanceled);
  }
  writeBusy_ = true;
  // Frees the write slot on every exit, errors included, and wakes the next waiting writer.
  struct Release {
    Stream* s;
    ~Release() {
      s->writeBusy_ = false;
      if (s->waiters_) s->waiters_->send.Notify();
    }
  } release{this};

  const uint8_t* data = static_cast<const uint8_t*>(b.data());
  size_t off = 0;
  while (off < b.size()) {
    for (;;) {
      if (reset_) co_return MakeError(Errc::kStreamReset);
      if (localClosed_) co_return MakeError(Errc::kStreamClosed);
      if (session_->closed_) co_return MakeError(Errc::kSessionShutdown);
      if (sendWindow_ > 0) break;
      auto [ec] = co_await waiters().send.Wait(nothrow);
      if (ec) co_return MakeError(Errc::kCanceled);
    }
    // A frame carries at most the current send window. Example: with a 64 KiB window and 200 KiB
    // to write, 64 KiB go out and the rest waits for window updates.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(sendWindow_, b.size() - off));
    sendWindow_ -= n;
    Session::WriteOp op(session_->ex_);
    session_->enqueue(MakeHeader(FrameType::kData, takeDueFlags(), id_, n), data + off, n, &op);
    while (!op.done) co_await op.w.Wait(uncancellable());
    if (op.failed) co_return MakeError(*op.failed);
    off += n;
  }
  co_return base::Error();
}

void Stream::Close() {
  if (localClosed_ || reset_ || forgotten_) return;
  localClosed_ = true;
  Session& s = *session_;
  // The FIN rides on a window update with zero increment, together with any SYN or ACK still due.
  s.sendControl(static_cast<uint8_t>(FrameType::kWindowUpdate), flag::kFIN | takeDueFlags(), id_,
                0);
  if (waiters_) waiters_->send.Notify();
  if (s.closed_) return;
  if (remoteClosed_) {
    s.forget(*this);
  } else {
    // The peer then has StreamCloseTimeout to send its FIN before the stream is reset.
    s.startCloseTimer(shared_from_this());
  }
}

void Stream::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  readDeadline_ = deadline;
  // Woken readers recheck the new deadline, so moving it earlier takes effect at once.
  if (waiters_) waiters_->read.Notify();
}

}  // namespace mux
