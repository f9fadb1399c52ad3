/*
 * Keeps one agent connection to the gateway alive and serves requests over it. Run loops over
 * runOnce, which dials TCP, performs the TLS handshake, starts a mux session, opens the control
 * stream, sends hello, marks the client ready and then stays in controlLoop until that loop
 * returns an error; Run then waits with a doubling delay and tries again. RequestPort and
 * RequestHTTPSTunnel wait for readiness, register a Slot under a fresh id in pending_ or
 * pendingHTTPS_, write the request and wait, while controlLoop fills or closes that slot when the
 * matching answer or error line arrives. mu_ guards the session, codec, readiness, pending maps,
 * id counter and connection status shared by these tasks.
 */
#include "control/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/context_asio.h"
#include "base/text.h"
#include "base/waiter.h"
#include "control/codec.h"
#include "mux/transport.h"

namespace control {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Completion token that returns the error code inside a tuple instead of throwing, so each awaited
// operation can be raced against a context wait with ||.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Upper bound on the failure text kept for State: Run stores at most the first 120 bytes of an
// attempt's error message.
constexpr size_t kLastErrBytes = 120;

// "connect: connection refused": system errors read in lower case.
base::Error netError(const char* op, const boost::system::error_code& ec) {
  // System-category codes go through FromErrno so their text reads like errno wording; other
  // categories, such as resolver or SSL errors, keep the code's own message and the code itself.
  if (ec.category() == boost::system::system_category())
    return base::Error::FromErrno(op, ec.value());
  return base::Error::WithCode(std::string(op) + ": " + ec.message(), ec);
}

// Used when a dial or handshake limit expires before the parent context ends; it carries timed_out
// so callers can test the cause by code.
base::Error ioTimeout() {
  return base::Error::WithCode("i/o timeout", std::make_error_code(std::errc::timed_out));
}

// Adapts a mux stream to the relay's Conn interface, so PipeBidi can copy between it and a local
// device connection.
class StreamConnImpl : public proxy::Conn {
 public:
  explicit StreamConnImpl(std::shared_ptr<mux::Stream> s) : s_(std::move(s)) {}
  asio::awaitable<base::Error> WaitReadable() override { return s_->WaitReadable(); }
  asio::awaitable<base::Result<size_t>> Read(asio::mutable_buffer b) override {
    auto r = co_await s_->Read(b);
    // The stream's EOF error becomes a zero-byte read, the usual end-of-data signal for the relay.
    if (!r && mux::Is(r.error(), mux::Errc::kEOF)) co_return size_t{0};
    co_return r;
  }
  asio::awaitable<base::Error> Write(asio::const_buffer b) override { return s_->Write(b); }
  // A stream's close is itself a half-close (FIN); reading goes on.
  void CloseWrite() override { s_->Close(); }
  void SetReadDeadline(Clock::time_point d) override { s_->SetReadDeadline(d); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<mux::Stream> s_;
};

}  // namespace

std::unique_ptr<proxy::Conn> StreamConn(std::shared_ptr<mux::Stream> s) {
  return std::make_unique<StreamConnImpl>(std::move(s));
}

// One open request: room for exactly one answer, or closed by an "error".
template <class T>
struct Client::Slot {
  // Each slot has its own waiter on the client's executor, so an answer wakes only the request
  // that owns it.
  explicit Slot(const asio::any_io_executor& ex) : wake(ex) {}
  std::optional<T> answer;
  // Set by controlLoop when the server answers this id with an "error" line; request then returns
  // its rejected text.
  bool closed = false;
  base::Waiter wake;
};

Client::Client(asio::any_io_executor ex, ClientOptions opts)
    : ex_(std::move(ex)),
      opts_(std::move(opts)),
      log_(opts_.Logger ? *opts_.Logger : logger::Default()),
      readyWake_(std::make_unique<base::Waiter>(ex_)) {
  // The context is shared rather than copied: SSL_CTX_up_ref adds a reference that the asio
  // context releases when destroyed, so both owners free their own. With no context, ssl_ stays
  // empty and every runOnce fails at the TLS step.
  SSL_CTX* ctx = opts_.TLSConfig.Context();
  if (ctx != nullptr) {
    SSL_CTX_up_ref(ctx);
    ssl_ = std::make_unique<asio::ssl::context>(ctx);  // owns the new reference
  }
}

Client::~Client() = default;

// The constructor is private so every Client lives in a shared_ptr, which shared_from_this in
// spawn, Run and the request methods needs.
std::shared_ptr<Client> Client::NewClient(asio::any_io_executor ex, ClientOptions opts) {
  return std::shared_ptr<Client>(new Client(std::move(ex), std::move(opts)));
}

void Client::spawn(asio::awaitable<void> task, const char* what) {
  asio::co_spawn(ex_, std::move(task),
                 [this, self = shared_from_this(), what](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     log_.Error("tarefa encerrou com exceção", "task", what, "err",
                                std::string_view(x.what()));
                   }
                 });
}

// Ids start at 1 and come from one counter for hello, requests and releases, so a pending map
// never holds two requests under the same id.
uint64_t Client::nextID() {
  std::lock_guard lk(mu_);
  return ++idSeq_;
}

ConnState Client::State() const {
  std::lock_guard lk(mu_);
  return ConnState{connected_, connectedSince_, lastErr_};
}

// Counts both kinds of open requests together.
size_t Client::PendingRequests() const {
  std::lock_guard lk(mu_);
  return pending_.size() + pendingHTTPS_.size();
}

void Client::setConn(bool connected, const std::string& reason) {
  std::lock_guard lk(mu_);
  // connectedSince_ is stamped only on the change from disconnected to connected, so repeated
  // calls with true keep the first time.
  if (connected && !connected_) connectedSince_ = std::chrono::system_clock::now();
  connected_ = connected;
  if (connected) {
    lastErr_.clear();
  } else if (!reason.empty()) {
    lastErr_ = reason;
  }
}

void Client::markReady() {
  {
    std::lock_guard lk(mu_);
    ready_ = true;
  }
  // Notify runs outside the lock; each request parked in waitReadyTimeout rechecks ready_ under
  // mu_ after it wakes.
  readyWake_->Notify();
}

void Client::markNotReady() {
  std::lock_guard lk(mu_);
  ready_ = false;
}

// Only ready_ seen under mu_ ends the wait with success; a wake from the context or a notify just
// starts another check. Example: with Ready at 15 s and no connection, it returns the wrapped
// timeout after 15 s.
asio::awaitable<base::Error> Client::waitReadyTimeout(base::Context ctx, Clock::duration limit) {
  base::Context wait = ctx.WithTimeout(limit);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (ready_) co_return base::Error();
    }
    if (wait.Done()) co_return base::Error::Wrap("aguardando conexão com o servidor", wait.Err());
    co_await (readyWake_->Wait(nothrow) || base::AsyncWait(wait));
  }
}

asio::awaitable<base::Error> Client::Run(base::Context ctx) {
  auto self = shared_from_this();
  // Cancellation does not throw at suspension points; the loop ends only through ctx.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The delay grows only after a completed wait, so the first reconnection waits FirstRetry.
  Clock::duration delay = opts_.timing.FirstRetry;
  for (;;) {
    base::Error err = co_await runOnce(ctx);
    if (ctx.Done()) co_return ctx.Err();
    setConn(false, err.Message().substr(0, kLastErrBytes));
    log_.Warn("conn caiu, reconectando", "err", err, "in", delay);
    asio::steady_timer t(ex_, delay);
    // Waits the delay or until ctx ends, whichever comes first.
    co_await (t.async_wait(nothrow) || base::AsyncWait(ctx));
    if (ctx.Done()) co_return ctx.Err();
    // Never reset: every ended attempt counts, however long it lasted.
    delay = std::min(delay * 2, opts_.timing.MaxRetry);
  }
}

// One connection attempt: returns the first failing step's error, or the control loop's error once
// connected; every exit after the session starts closes the session.
asio::awaitable<base::Error> Client::runOnce(base::Context ctx) {
  const Timing& tm = opts_.timing;
  const std::string& addr = opts_.ServerAddr;

  // 1-2. TCP, within the dial limit and the context.
  std::string host, port;
  // An address without a port fails before any network activity.
  if (!base::SplitHostPort(addr, &host, &port)) {
    co_return base::Error::Wrap("dial " + addr, base::Error::New("missing port in address"));
  }
  // One dial deadline covers both resolving and connecting.
  base::Context dialCtx = ctx.WithTimeout(tm.Dial);
  tcp::resolver resolver(ex_);
  auto resolved =
      co_await (resolver.async_resolve(host, port, nothrow) || base::AsyncWait(dialCtx));
  // Index 1 means the context wait won the race: the parent ctx's error if it ended, otherwise the
  // dial limit expired.
  if (resolved.index() == 1) {
    co_return base::Error::Wrap("dial " + addr, ctx.Done() ? ctx.Err() : ioTimeout());
  }
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return base::Error::Wrap("dial " + addr, netError(("lookup " + host).c_str(), rec));
  tcp::socket sock(ex_);
  auto connected =
      co_await (asio::async_connect(sock, endpoints, nothrow) || base::AsyncWait(dialCtx));
  if (connected.index() == 1) {
    co_return base::Error::Wrap("dial " + addr, ctx.Done() ? ctx.Err() : ioTimeout());
  }
  if (auto ec = std::get<0>(std::get<0>(connected)); ec) {
    co_return base::Error::Wrap("dial " + addr, netError("connect", ec));
  }
  boost::system::error_code ignored;
  // Errors setting these options are ignored; the connection goes on without them.
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);

  // 3. TLS, within the handshake limit and the context.
  if (!ssl_) co_return base::Error::Wrap("tls handshake", base::Error::New("sem configuração TLS"));
  // The socket moves into the TLS stream, so from here it is closed through next_layer().
  mux::TlsTransport::Stream tls(std::move(sock), *ssl_);
  // Per-connection settings from the TLS configuration are applied to the SSL object before the
  // handshake starts.
  if (base::Error e = opts_.TLSConfig.Configure(tls.native_handle())) {
    co_return base::Error::Wrap("tls handshake", e);
  }
  base::Context hsCtx = ctx.WithTimeout(tm.Handshake);
  auto hs = co_await (tls.async_handshake(asio::ssl::stream_base::client, nothrow) ||
                      base::AsyncWait(hsCtx));
  if (hs.index() == 1) {
    tls.next_layer().close(ignored);
    co_return base::Error::Wrap("tls handshake", ctx.Done() ? ctx.Err() : ioTimeout());
  }
  if (auto ec = std::get<0>(std::get<0>(hs)); ec) {
    tls.next_layer().close(ignored);
    std::string why = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
      // The verification result says more than the alert ("certificate verify failed").
      long v = SSL_get_verify_result(tls.native_handle());
      if (v != X509_V_OK) why += ": " + std::string(X509_verify_cert_error_string(v));
    }
    co_return base::Error::Wrap("tls handshake", base::Error::WithCode(why, ec));
  }
  log_.Info("conectado ao servidor", "addr", addr);

  // 5-7. Session, control stream, codec.
  auto sess =
      mux::Session::Start(mux::MakeTlsTransport(std::move(tls)), mux::Role::kClient, tm.Session);
  auto ctrl = co_await sess->Open();
  if (!ctrl) {
    sess->Close();
    co_return base::Error::Wrap("open ctrl stream", ctrl.error());
  }
  // Published under mu_ so request and ReleasePort write on this connection's codec.
  auto codec = std::make_shared<Codec>(*ctrl);
  {
    std::lock_guard lk(mu_);
    sess_ = sess;
    codec_ = codec;
  }

  // 8-9. Hello; from then on the agent is ready for requests.
  // (Lines are built into locals first: temporaries inside a co_await expression
  // are not safe with this compiler.)
  std::string hello =
      Encode(Hello{nextID(), opts_.ClienteID, opts_.Mac, opts_.Version, opts_.Hostname});
  // If hello cannot be written, the attempt fails without ever becoming ready.
  if (base::Error e = co_await codec->Write(std::move(hello))) {
    markNotReady();
    sess->Close();
    co_return e;
  }
  // RequestPort and RequestHTTPSTunnel wait for this, so their lines follow hello on the control
  // stream.
  markReady();
  setConn(true, "");

  // 10-11. Data streams, and the end of the context closes the connection.
  spawn(acceptDataStreams(ctx, sess), "acceptDataStreams");
  auto ex = ex_;
  // When ctx ends, the session is closed on the executor, so the attempt does not outlive the
  // context.
  auto watcher = ctx.OnDone([sess, ex] { asio::post(ex, [sess] { sess->Close(); }); });

  // 12. The control loop's error ends the attempt.
  base::Error err = co_await controlLoop(codec);
  // Reset before cleanup so a later end of ctx no longer posts a close for this session.
  watcher.Reset();
  markNotReady();
  setConn(false, "");
  sess->Close();
  co_return err;
}

// Reads one line at a time and dispatches on its type; a failed pong write does not end the loop,
// only an error from Peek does.
asio::awaitable<base::Error> Client::controlLoop(std::shared_ptr<Codec> codec) {
  for (;;) {
    Codec::Peeked p = co_await codec->Peek();
    if (p.err) co_return p.err;
    if (p.type == "ping") {
      std::string pong = EncodePong(p.id);
      (void)co_await codec->Write(std::move(pong));
    } else if (p.type == "error") {
      // An "error" line closes the pending request of either kind with that id, so the waiting
      // call fails at once with its rejected text instead of waiting out the answer limit.
      Error m = DecodeError(p.raw);
      log_.Warn("erro do servidor", "code", m.code, "msg", m.msg, "id", p.id);
      std::shared_ptr<Slot<PortAssigned>> a;
      std::shared_ptr<Slot<HTTPSTunnelAssigned>> b;
      {
        std::lock_guard lk(mu_);
        if (auto it = pending_.find(p.id); it != pending_.end()) {
          a = it->second;
          pending_.erase(it);
        }
        if (auto it = pendingHTTPS_.find(p.id); it != pendingHTTPS_.end()) {
          b = it->second;
          pendingHTTPS_.erase(it);
        }
      }
      // Notified outside mu_; the slot is shared, so it outlives its map entry.
      if (a) a->closed = true, a->wake.Notify();
      if (b) b->closed = true, b->wake.Notify();
    } else if (p.type == "welcome") {
      Welcome m = DecodeWelcome(p.raw);
      log_.Info("welcome", "session_id", m.sessionID);
      // OnSessionStart runs as its own task on every welcome, so the loop keeps reading while it
      // works.
      if (opts_.OnSessionStart) spawn(opts_.OnSessionStart(), "OnSessionStart");
    } else if (p.type == "port_assigned") {
      // Decoding is deferred into deliver and happens only when a request still waits under that
      // id.
      deliver(pending_, p.id, [&] { return DecodePortAssigned(p.raw); });
    } else if (p.type == "https_tunnel_assigned") {
      deliver(pendingHTTPS_, p.id, [&] { return DecodeHTTPSTunnelAssigned(p.raw); });
    } else {
      log_.Warn("mensagem desconhecida", "type", p.type);
    }
  }
}

// An answer goes to the request waiting under its id; nobody waiting: dropped.
template <class Answer, class Decode>
void Client::deliver(PendingMap<Answer>& pending, uint64_t id, Decode decode) {
  // The slot leaves the map under mu_, so an answer and request's timeout cannot both claim it; a
  // late or duplicate answer finds no entry and is dropped.
  std::shared_ptr<Slot<Answer>> slot;
  {
    std::lock_guard lk(mu_);
    if (auto it = pending.find(id); it != pending.end()) {
      slot = it->second;
      pending.erase(it);
    }
  }
  if (!slot) return;
  slot->answer = decode();
  slot->wake.Notify();
}

// Registers the slot before writing, so an answer arriving right after the write still finds it.
// Returns the decoded answer, the rejected text if an error line closed the slot, ctx's error, the
// timeout text after Answer has passed, or the write error.
template <class Answer>
asio::awaitable<base::Result<Answer>> Client::request(base::Context ctx,
                                                      PendingMap<Answer>& pending, std::string line,
                                                      uint64_t id, const char* rejected,
                                                      const char* timeout) {
  auto slot = std::make_shared<Slot<Answer>>(ex_);
  std::shared_ptr<Codec> codec;
  {
    std::lock_guard lk(mu_);
    pending[id] = slot;
    codec = codec_;
  }
  // A request that gives up takes its entry out again: nothing is left behind.
  auto forget = [&] {
    std::lock_guard lk(mu_);
    // Erased only while the entry still holds this slot.
    if (auto it = pending.find(id); it != pending.end() && it->second == slot) pending.erase(it);
  };
  if (base::Error e = co_await codec->Write(std::move(line))) {
    forget();
    co_return e;
  }
  // The answer limit starts after the write, not when the request began waiting for readiness.
  // Example: Ready 15 s plus Answer 15 s lets one request take about 30 s.
  auto deadline = Clock::now() + opts_.timing.Answer;
  asio::steady_timer timer(ex_, deadline);
  for (;;) {
    // Answer and closed are checked before ctx and the deadline, so a result that already arrived
    // wins over a timeout noticed in the same pass.
    if (slot->answer) co_return std::move(*slot->answer);
    if (slot->closed) co_return base::Error::New(rejected);
    if (ctx.Done()) {
      forget();
      co_return ctx.Err();
    }
    if (Clock::now() >= deadline) {
      forget();
      co_return base::Error::New(timeout);
    }
    // Any of the three wakes the loop; the checks above then decide what happens.
    co_await (slot->wake.Wait(nothrow) || timer.async_wait(nothrow) || base::AsyncWait(ctx));
  }
}

asio::awaitable<base::Result<PortAssigned>> Client::RequestPort(base::Context ctx, int64_t device) {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  // Fails with the readiness error if no connection has sent hello within Ready.
  if (base::Error e = co_await waitReadyTimeout(ctx, opts_.timing.Ready)) co_return e;
  uint64_t id = nextID();
  // Every port request asks for tcp mode.
  std::string line = Encode(control::RequestPort{id, device, "tcp"});
  co_return co_await request(ctx, pending_, std::move(line), id, "server rejeitou request_port",
                             "timeout aguardando port_assigned");
}

asio::awaitable<base::Result<HTTPSTunnelAssigned>> Client::RequestHTTPSTunnel(base::Context ctx,
                                                                              int64_t device) {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (base::Error e = co_await waitReadyTimeout(ctx, opts_.timing.Ready)) co_return e;
  uint64_t id = nextID();
  std::string line = Encode(control::RequestHTTPSTunnel{id, device});
  co_return co_await request(ctx, pendingHTTPS_, std::move(line), id,
                             "server rejeitou request_https_tunnel",
                             "timeout aguardando https_tunnel_assigned");
}

asio::awaitable<base::Error> Client::ReleasePort(int64_t device) {
  auto self = shared_from_this();
  // Does not wait for readiness and keeps no pending entry: the release goes out on the current
  // codec and no answer is awaited.
  std::shared_ptr<Codec> codec;
  {
    std::lock_guard lk(mu_);
    codec = codec_;
  }
  if (!codec) co_return base::Error();  // never connected: nothing to release
  std::string line = Encode(control::ReleasePort{nextID(), device});
  co_return co_await codec->Write(std::move(line));
}

// RunSync runs the coroutine on the executor and blocks this thread; an empty result is reported
// as ctx's error.
base::Result<PortAssigned> Client::RequestPortSync(const base::Context& ctx, int64_t device) {
  auto self = shared_from_this();
  auto r = base::RunSync<base::Result<PortAssigned>>(
      ex_, ctx, [self, ctx, device] { return self->RequestPort(ctx, device); });
  if (!r) return ctx.Err();
  return std::move(*r);
}

base::Result<HTTPSTunnelAssigned> Client::RequestHTTPSTunnelSync(const base::Context& ctx,
                                                                 int64_t device) {
  auto self = shared_from_this();
  auto r = base::RunSync<base::Result<HTTPSTunnelAssigned>>(
      ex_, ctx, [self, ctx, device] { return self->RequestHTTPSTunnel(ctx, device); });
  if (!r) return ctx.Err();
  return std::move(*r);
}

base::Error Client::ReleasePortSync(int64_t device) {
  auto self = shared_from_this();
  // Runs with a fresh context, and an empty result counts as success.
  auto r = base::RunSync<base::Error>(ex_, base::Context(),
                                      [self, device] { return self->ReleasePort(device); });
  return r ? *r : base::Error();
}

asio::awaitable<void> Client::acceptDataStreams(base::Context ctx,
                                                std::shared_ptr<mux::Session> sess) {
  for (;;) {
    // Each accepted stream gets its own task, so one slow device does not hold up the next accept.
    auto st = co_await sess->Accept();
    if (!st) {
      // An accept failure after ctx has ended is the normal shutdown path and is not logged.
      if (!ctx.Done()) log_.Debug("accept stream encerrou", "err", st.error());
      co_return;
    }
    spawn(handleDataStream(*st), "handleDataStream");
  }
}

asio::awaitable<void> Client::handleDataStream(std::shared_ptr<mux::Stream> s) {
  auto self = shared_from_this();
  // Closes the stream on every exit path, including the early returns below.
  struct CloseStream {
    std::shared_ptr<mux::Stream> s;
    ~CloseStream() { s->Close(); }
  } closer{s};

  // The gateway's 4-byte header names the device, big-endian, unsigned.
  uint8_t hdr[4];
  size_t got = 0;
  // A read may return fewer bytes than asked, so the header is gathered until all four arrive.
  // Example: bytes 00 00 01 2C give device 300.
  while (got < 4) {
    auto r = co_await s->Read(asio::buffer(hdr + got, 4 - got));
    if (!r) {
      log_.Debug("read hdr falhou", "err", r.error());
      co_return;
    }
    got += *r;
  }
  uint32_t device =
      (uint32_t(hdr[0]) << 24) | (uint32_t(hdr[1]) << 16) | (uint32_t(hdr[2]) << 8) | hdr[3];
  // Without DialDevice the stream is closed unused.
  if (!opts_.DialDevice) {
    log_.Warn("DialDevice nil — stream descartado", "device_id", device);
    co_return;
  }
  auto local = co_await opts_.DialDevice(device);
  if (!local) {
    log_.Warn("dial local falhou", "device_id", device, "err", local.error());
    co_return;
  }
  auto stream = StreamConn(s);
  // Copies both directions between the stream and the device connection until the pipe ends.
  proxy::PipeResult res = co_await proxy::PipeBidi(*stream, **local);
  if (res.err) log_.Debug("pipe encerrou", "device_id", device, "err", res.err);
}

}  // namespace control
