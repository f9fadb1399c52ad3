#pragma once
// The session multiplexer: independent, ordered, flow-controlled byte streams over
// one connection, in the client role (odd stream ids; the agent) or the server
// role (even ids; the gateway). Everything about a session runs on the executor it
// was started on: call its operations from coroutines on that executor (another
// thread posts a coroutine there and waits for it).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "mux/frame.h"

namespace mux {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Session settings. The timeouts are here so that tests can shrink them; the agent
// always uses Config().
struct Settings {
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  Clock::duration KeepAliveInterval = std::chrono::seconds(30);
  Clock::duration ConnectionWriteTimeout = std::chrono::seconds(10);
  uint32_t MaxStreamWindowSize = 256 * 1024;
  Clock::duration StreamOpenTimeout = std::chrono::seconds(75);
  Clock::duration StreamCloseTimeout = std::chrono::seconds(300);
  // Diagnostics of the multiplexer itself; nothing is written when false.
  bool LogDiagnostics = true;
};

inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

// The multiplexer's defaults.
Settings DefaultSettings();
// The agent's settings: the defaults with a 4 MiB stream window and silent
// diagnostics.
Settings Config();

enum class Role { kClient, kServer };

// Why an operation failed or a session ended. Error::Code() compares equal to
// these.
enum class Errc {
  kSessionShutdown = 1,    // "session shutdown"
  kRemoteGoAway,           // "remote end is not accepting connections"
  kStreamReset,            // "stream reset"
  kStreamClosed,           // "stream closed"
  kTimeout,                // "i/o deadline reached"
  kWriteTimeout,           // "connection write timeout"
  kKeepAliveTimeout,       // "keepalive timeout"
  kStreamsExhausted,       // "streams exhausted"
  kProtocolErrorReceived,  // "remote end sent go away: protocol error"
  kInternalErrorReceived,  // "remote end sent go away: internal error"
  kUnexpectedGoAway,       // "remote end sent an unknown go away code"
  kInvalidVersion,         // "invalid protocol version"
  kInvalidType,            // "invalid frame type"
  kWindowExceeded,         // "receive window exceeded"
  kDuplicateStream,        // "duplicate stream"
  kDuplicateFIN,           // "second FIN on a half-closed stream"
  kOpenTimeout,            // "stream open timeout"
  kEOF,                    // "EOF"
  kCanceled,               // "operation canceled"
};
const std::error_category& Category();
std::error_code MakeErrorCode(Errc e);
base::Error MakeError(Errc e);
inline bool Is(const base::Error& err, Errc e) {
  return err.Code() == MakeErrorCode(e);
}

// The connection under a session: a byte stream (plain TCP, TLS, a socket pair).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::any_io_executor Executor() = 0;
  virtual asio::awaitable<std::tuple<ErrorCode, size_t>> ReadSome(asio::mutable_buffer b) = 0;
  // Writes every byte of every buffer, in order.
  virtual asio::awaitable<ErrorCode> WriteAll(std::span<const asio::const_buffer> bufs) = 0;
  // Closes the connection at once; pending operations fail.
  virtual void Close() = 0;
};

class Session;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  ~Stream();
  uint32_t ID() const { return id_; }

  // Up to b.size() bytes; Errc::kEOF once the peer's FIN (or the session's end)
  // comes after the buffered bytes; Errc::kStreamReset after a reset.
  asio::awaitable<base::Result<size_t>> Read(asio::mutable_buffer b);
  // Completes when a Read would not wait: bytes are buffered, or the stream has
  // ended. Fails like Read (reset, deadline, cancellation).
  asio::awaitable<base::Error> WaitReadable();
  // Returns when every byte has been handed to the connection, or with an error.
  asio::awaitable<base::Error> Write(asio::const_buffer b);
  // Half-close: sends FIN; bytes from the peer can still be read until its FIN.
  void Close();
  // A pending or later read fails with Errc::kTimeout once the deadline passes;
  // nullopt removes it.
  void SetReadDeadline(std::optional<Clock::time_point> deadline);

  // Bytes received and not yet read.
  size_t Buffered() const { return rend_ - rpos_; }

 private:
  friend class Session;
  enum class State : uint8_t { kSYNSent, kSYNReceived, kEstablished };
  Stream(std::shared_ptr<Session> s, uint32_t id, State st);
  uint16_t takeDueFlags();
  asio::awaitable<base::Error> waitData();  // until data, end of stream, or a failure
  uint8_t* reserve(size_t n);               // room for n more bytes at rend_
  void sendWindowUpdate(bool force);
  void wakeAll();

  std::shared_ptr<Session> session_;
  uint32_t id_;
  State state_;
  bool flagsDue_ = true;  // SYN (opened here) or ACK (accepted) not sent yet
  bool localClosed_ = false;
  bool remoteClosed_ = false;
  bool reset_ = false;
  bool forgotten_ = false;
  bool writeBusy_ = false;
  uint32_t sendWindow_ = kInitialStreamWindow;
  uint32_t recvWindow_ = kInitialStreamWindow;
  // Received bytes [rpos_, rend_) of rbuf_; released whenever it runs empty.
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rcap_ = 0, rpos_ = 0, rend_ = 0;
  bool receiving_ = false;  // the session is filling rbuf_ past rend_
  bool opener_ = false;     // opened by this side
  std::optional<Clock::time_point> readDeadline_;
  struct Waiters;
  std::unique_ptr<Waiters> waiters_;  // made on first wait, so idle streams stay small
  struct Timer;
  std::unique_ptr<Timer> timer_;  // open or close timeout, while one runs
  Waiters& waiters();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the session's reader, writer and (with keep-alive) pinger on the
  // transport's executor.
  static std::shared_ptr<Session> Start(std::unique_ptr<Transport> t, Role role, Settings s);
  ~Session();

  asio::any_io_executor Executor() const { return ex_; }
  // A new stream, usable at once (before the peer's acknowledgement).
  asio::awaitable<base::Result<std::shared_ptr<Stream>>> Open();
  // The next stream opened by the peer, or the reason the session ended.
  asio::awaitable<base::Result<std::shared_ptr<Stream>>> Accept();
  // Closes the connection; every stream of the session ends.
  void Close();
  bool IsClosed() const { return closed_; }
  // Why the session ended (empty while it runs).
  base::Error CloseReason() const { return closeErr_; }
  // Completes when the session has ended.
  asio::awaitable<void> WaitClosed();
  size_t NumStreams() const { return streams_.size(); }
  const Settings& settings() const { return s_; }

  struct Impl;

 private:
  friend class Stream;
  Session(std::unique_ptr<Transport> t, Role role, Settings s);
  void start();
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> pingLoop();
  asio::awaitable<ErrorCode> fill(size_t need);
  asio::awaitable<ErrorCode> skip(size_t n);
  asio::awaitable<ErrorCode> handleStreamFrame(const FrameHeader& h);
  void handlePing(const FrameHeader& h);
  void handleGoAway(const FrameHeader& h);

  struct WriteOp;
  void enqueue(const FrameHeader& h, const uint8_t* data = nullptr, size_t len = 0,
               WriteOp* op = nullptr);
  void sendControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);
  void protocolError(Errc why);
  void closeWith(base::Error err);
  void forget(Stream& s);
  void startCloseTimer(const std::shared_ptr<Stream>& s);
  void startOpenTimer(const std::shared_ptr<Stream>& s);

  asio::any_io_executor ex_;
  std::unique_ptr<Transport> t_;
  Role role_;
  Settings s_;
  std::unique_ptr<Impl> impl_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t nextID_;
  int pendingAcks_ = 0;
  bool remoteGoAway_ = false;
  bool closed_ = false;
  bool flushThenClose_ = false;
  base::Error closeErr_;
};

}  // namespace mux
