/*
 * Runs the gateway side of agent tunnels. A listener takes mutual-TLS agent connections, each
 * becoming a mux session whose first accepted stream carries line-based control messages. An
 * optional TLS front door routes outside clients by SNI name. Control messages register the agent
 * by customer id in agents_, open per-device public TCP ports, or map tunnel names to a customer
 * and device in tunnels_. Each outside connection opens a new mux stream to the agent, writes the
 * 4-byte device id, and relays bytes both ways. Every task starts through spawn on ex_, and raw
 * control lines are recorded under mu_ for Received and WaitReceived.
 */
#include "gateway/gateway.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "base/text.h"
#include "control/client.h"
#include "control/messages.h"
#include "mux/transport.h"
#include "proxy/proxy.h"

namespace gateway {

using asio::ip::tcp;
// This completion token returns the error code in a tuple instead of throwing, so every call site
// checks ec itself.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

struct AgentSession::PublicPort {
  // Holds the listening socket for one device's public port and the port number it was actually
  // given.
  explicit PublicPort(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
  uint16_t port = 0;
};

namespace {

std::string randomHex(size_t bytes) {
  // Produces 2*bytes lowercase hex characters, high nibble first. For example, byte 0xa7 gives
  // "a7", so randomHex(8) returns 16 characters.
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
  // Our single protocol, written in the ALPN wire format: a length byte followed by the name.
  static const unsigned char ours[] = {7, 'q', 'u', 'i', 'l', 'n', '/', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // When the client offers none of our protocols, NOACK lets the handshake continue without ALPN
    // instead of failing it.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

base::Result<std::shared_ptr<asio::ssl::context>> ServerTLS(const std::string& certFile,
                                                            const std::string& keyFile,
                                                            const std::string& clientCAFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  // TLS 1.3 only, so clients offering older versions fail the handshake.
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
    return base::Error::New("certificado do servidor ilegível: " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    return base::Error::New("chave do servidor ilegível ou não confere: " + keyFile);
  }
  if (SSL_CTX_load_verify_locations(c, clientCAFile.c_str(), nullptr) != 1) {
    return base::Error::New("CA de clientes ilegível: " + clientCAFile);
  }
  // Clients must present a certificate that verifies against clientCAFile. Without one, the
  // handshake fails.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_alpn_select_cb(c, selectALPN, nullptr);
  return ctx;
}

asio::awaitable<base::Error> AgentSession::Send(std::string line) {
  co_return co_await codec_->Write(std::move(line));
}

asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> AgentSession::OpenDataStream(
    uint32_t device) {
  // Each call opens a new mux stream, so every outside connection gets its own.
  auto st = co_await session_->Open();
  if (!st) co_return st.error();
  // The device id is sent big-endian as the stream's first 4 bytes. For example, 258 becomes 00 00
  // 01 02.
  uint8_t hdr[4] = {uint8_t(device >> 24), uint8_t(device >> 16), uint8_t(device >> 8),
                    uint8_t(device)};
  if (base::Error e = co_await (*st)->Write(asio::buffer(hdr))) co_return e;
  co_return *st;
}

void AgentSession::Drop() {
  // Closing the session ends its streams and the control loop. Closing each acceptor makes its
  // servePublicPort loop's pending accept fail, which ends that loop.
  session_->Close();
  for (auto& [device, p] : ports_) {
    boost::system::error_code ignored;
    p->acceptor.close(ignored);
  }
  ports_.clear();
}

Gateway::Gateway(asio::any_io_executor ex, Options opts, std::shared_ptr<asio::ssl::context> tls,
                 Hooks hooks)
    : ex_(ex),
      opts_(std::move(opts)),
      tls_(std::move(tls)),
      hooks_(std::move(hooks)),
      log_(opts_.log ? *opts_.log : logger::Default()),
      acceptor_(ex),
      frontAcceptor_(ex),
      nextPort_(opts_.portFirst) {}

std::shared_ptr<Gateway> Gateway::New(asio::any_io_executor ex, Options opts,
                                      std::shared_ptr<asio::ssl::context> tls, Hooks hooks) {
  // The Gateway is always owned by a shared_ptr because spawn calls shared_from_this.
  return std::shared_ptr<Gateway>(
      new Gateway(ex, std::move(opts), std::move(tls), std::move(hooks)));
}

namespace {

// Binds and listens on host:port; returns the address actually bound.
base::Result<std::string> listenOn(tcp::acceptor& acc, const std::string& where) {
  std::string host, port;
  // An empty port means 0, so the OS picks one. A failed split becomes an error and is reported as
  // an invalid address.
  auto p = base::SplitHostPort(where, &host, &port) ? base::ParseInt(port.empty() ? "0" : port)
                                                    : base::Result<int64_t>(base::Error::New(""));
  if (!p || *p < 0 || *p > 65535) return base::Error::New("endereço inválido: " + where);
  boost::system::error_code ec;
  // An empty host binds every IPv4 interface.
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return base::Error::New("endereço inválido: " + where);
  tcp::endpoint ep(addr, static_cast<uint16_t>(*p));
  acc.open(ep.protocol(), ec);
  // reuse_address lets a restarted listener bind a port that still has connections in TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  // Any failing step closes the acceptor, so a later call can open it again.
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return base::Error::New("listen " + where + ": " + ec.message());
  }
  return host + ":" + std::to_string(acc.local_endpoint().port());
}

// The relay's view of a TLS connection. TLS may hold decrypted bytes that the
// socket no longer shows, so it reports itself readable and lets Read wait; a
// half-close ends the TCP sending side (no close_notify).
class TlsConn : public proxy::Conn {
 public:
  explicit TlsConn(std::shared_ptr<mux::TlsTransport::Stream> s)
      : s_(std::move(s)), timer_(s_->get_executor()) {}
  // Always ready: waiting on the socket would miss bytes that TLS has already decrypted and
  // buffered.
  asio::awaitable<base::Error> WaitReadable() override { co_return base::Error(); }
  asio::awaitable<base::Result<size_t>> Read(asio::mutable_buffer b) override {
    using namespace asio::experimental::awaitable_operators;
    if (deadline_) {
      if (Clock::now() >= *deadline_) co_return proxy::TimeoutError();
      timer_.expires_at(*deadline_);
      // The read races the timer, and the awaitable || operator cancels whichever loses. Index 1
      // means the timer won.
      auto r = co_await (s_->async_read_some(b, nothrow) || timer_.async_wait(nothrow));
      if (r.index() == 1) co_return proxy::TimeoutError();
      auto [ec, n] = std::get<0>(r);
      // A peer that drops TCP without close_notify shows as stream_truncated. Both it and eof
      // become a 0-byte read, meaning end of stream.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
      if (ec) co_return base::Error::New(ec.message());
      co_return n;
    }
    auto [ec, n] = co_await s_->async_read_some(b, nothrow);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return base::Error::New(ec.message());
    co_return n;
  }
  asio::awaitable<base::Error> Write(asio::const_buffer b) override {
    // async_write keeps going until the whole buffer is written or an error occurs.
    auto [ec, n] = co_await asio::async_write(*s_, b, nothrow);
    if (ec) co_return base::Error::New(ec.message());
    co_return base::Error();
  }
  void CloseWrite() override {
    boost::system::error_code ignored;
    s_->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }
  // The deadline stays set and applies to every later Read until it is replaced.
  void SetReadDeadline(Clock::time_point d) override { deadline_ = d; }
  void Close() override {
    boost::system::error_code ignored;
    s_->next_layer().close(ignored);
  }

 private:
  std::shared_ptr<mux::TlsTransport::Stream> s_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

base::Error Gateway::Listen() {
  auto bound = listenOn(acceptor_, opts_.listen);
  if (!bound) return bound.error();
  // A later Listen (after Stop) takes the same port again.
  opts_.listen = *bound;
  return base::Error();
}

base::Error Gateway::ListenFrontDoor(std::shared_ptr<asio::ssl::context> front) {
  front_ = std::move(front);
  // The SNI callback gets this Gateway through a raw pointer, so names are checked against this
  // object's tunnels_.
  SSL_CTX_set_tlsext_servername_callback(front_->native_handle(), &Gateway::onServerName);
  SSL_CTX_set_tlsext_servername_arg(front_->native_handle(), this);
  auto bound = listenOn(frontAcceptor_, opts_.httpsListen);
  if (!bound) return bound.error();
  opts_.httpsListen = *bound;
  // Only the front door loop starts here. The agent listener still needs Listen and Start.
  spawn(frontDoorLoop());
  return base::Error();
}

uint16_t Gateway::FrontDoorPort() const {
  // This uses the throwing local_endpoint overload, so it throws unless the front acceptor is
  // open.
  return frontAcceptor_.local_endpoint().port();
}

std::pair<std::shared_ptr<AgentSession>, int64_t> Gateway::route(const std::string& name) const {
  std::string lower = name;
  // Matching ignores case, so "C7-3.Example.test" finds "c7-3.example.test".
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = tunnels_.find(lower);
  if (it == tunnels_.end()) return {nullptr, 0};
  auto agent = Agent(it->second.first);
  // A registered name whose agent is gone, or whose session is closed, counts as unknown.
  if (!agent || agent->Session()->IsClosed()) return {nullptr, 0};
  return {agent, it->second.second};
}

// Runs on the io thread during the handshake: only registered names get through.
int Gateway::onServerName(SSL* ssl, int* alert, void* arg) {
  auto* gw = static_cast<Gateway*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A missing SNI name or an unroutable one aborts the handshake with an unrecognized_name alert.
  if (name == nullptr || !gw->route(name).first) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

asio::awaitable<void> Gateway::frontDoorLoop() {
  for (;;) {
    auto [ec, sock] = co_await frontAcceptor_.async_accept(nothrow);
    if (ec) {
      // A closed acceptor (after Stop) ends the loop. Any other accept error is retried.
      if (!frontAcceptor_.is_open()) co_return;
      continue;
    }
    spawn(serveFrontDoor(std::move(sock)));
  }
}

asio::awaitable<void> Gateway::serveFrontDoor(tcp::socket sock) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto tls = std::make_shared<mux::TlsTransport::Stream>(std::move(sock), *front_);
  if (co_await serverHandshake(tls)) co_return;  // unknown name, no TLS, or a failed handshake
  const char* name = SSL_get_servername(tls->native_handle(), TLSEXT_NAMETYPE_host_name);
  // The name is routed again because the agent may have dropped between the callback and the end
  // of the handshake.
  auto [agent, device] = route(name ? name : "");
  if (!agent) co_return;
  auto st = co_await agent->OpenDataStream(static_cast<uint32_t>(device));
  if (!st) co_return;
  // TlsConn shares ownership of tls, which stays alive until PipeBidi returns.
  TlsConn outside(tls);
  auto stream = control::StreamConn(*st);
  co_await proxy::PipeBidi(outside, *stream);
}

uint16_t Gateway::Port() const {
  return acceptor_.local_endpoint().port();
}

void Gateway::spawn(asio::awaitable<void> task) {
  // The handler holds self, so the Gateway lives as long as any spawned task. An exception is
  // logged, and a normal finish is ignored.
  asio::co_spawn(ex_, std::move(task), [this, self = shared_from_this()](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log_.Error("tarefa do gateway falhou", "err", std::string_view(x.what()));
    }
  });
}

void Gateway::Start() {
  // Listen must have bound acceptor_ first, or the first accept fails and the loop returns.
  spawn(acceptLoop());
}

void Gateway::Stop() {
  boost::system::error_code ignored;
  // Closing the acceptors makes pending accepts fail, which ends both loops. Dropping each live
  // agent ends its control loop.
  acceptor_.close(ignored);
  frontAcceptor_.close(ignored);
  for (auto& [id, weak] : agents_) {
    // Entries whose session has already ended are skipped.
    if (auto a = weak.lock()) a->Drop();
  }
}

std::shared_ptr<AgentSession> Gateway::Agent(int64_t clienteID) const {
  auto it = agents_.find(clienteID);
  // An expired weak entry is reported the same way as an absent one: nullptr.
  return it == agents_.end() ? nullptr : it->second.lock();
}

void Gateway::record(const std::string& line) {
  std::lock_guard lk(mu_);
  // Every raw control line is appended, and waiters in WaitReceived are woken.
  received_.push_back(line);
  cv_.notify_all();
}

std::vector<std::string> Gateway::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

bool Gateway::WaitReceived(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held on every wake-up, so it must not call Received, which locks the same
  // mutex.
  return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
}

size_t Gateway::Connections() const {
  // connections_ is raised after a successful handshake and lowered once the control loop ends and
  // the agent is dropped.
  return connections_;
}

// The server side of a TLS handshake, given 30 s.
asio::awaitable<boost::system::error_code> Gateway::serverHandshake(
    std::shared_ptr<mux::TlsTransport::Stream> tls) {
  // If the handshake takes longer than 30 s, the timer closes the TCP socket, and async_handshake
  // then fails.
  asio::steady_timer limit(ex_, std::chrono::seconds(30));
  // The handler holds tls until the timer fires or is cancelled. Cancellation gives a nonzero ec,
  // which skips the close.
  limit.async_wait([tls](boost::system::error_code ec) {
    if (!ec) tls->next_layer().close();
  });
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, nothrow);
  limit.cancel();
  co_return ec;
}

asio::awaitable<void> Gateway::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
    if (ec) {
      if (!acceptor_.is_open()) co_return;
      continue;
    }
    spawn(serveAgent(std::move(sock)));
  }
}

asio::awaitable<void> Gateway::serveAgent(tcp::socket sock) {
  // The peer address is read before the socket is moved, for the log line.
  auto remote = sock.remote_endpoint().address().to_string();
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto tlsPtr = std::make_shared<mux::TlsTransport::Stream>(std::move(sock), *tls_);
  if (auto hec = co_await serverHandshake(tlsPtr)) {
    log_.Warn("handshake recusado", "addr", remote, "err", hec.message());
    co_return;
  }
  // The stream is moved into the mux transport below. After that it is reached only through the
  // session.
  mux::TlsTransport::Stream& tls = *tlsPtr;
  connections_++;
  auto a = std::make_shared<AgentSession>();
  a->session_ =
      mux::Session::Start(mux::MakeTlsTransport(std::move(tls)), mux::Role::kServer, opts_.session);
  // The agent's first stream is its control stream.
  auto ctrl = co_await a->session_->Accept();
  // A session that never opens its control stream is abandoned here.
  if (!ctrl) co_return;
  a->codec_ = std::make_shared<control::Codec>(*ctrl);
  // Pings run alongside the control loop and stop once the session is closed.
  spawn(pingLoop(a));
  co_await controlLoop(a);
  a->Drop();
  connections_--;
}

asio::awaitable<void> Gateway::pingLoop(std::shared_ptr<AgentSession> a) {
  asio::steady_timer t(ex_);
  // Closure is checked both before and after the wait, because the session can close while the
  // timer sleeps.
  while (!a->session_->IsClosed()) {
    t.expires_after(opts_.pingInterval);
    co_await t.async_wait(nothrow);
    if (a->session_->IsClosed()) co_return;
    // Ping ids increase per session. Send errors are ignored, and the loop ends when the session
    // reports closed.
    std::string ping = control::EncodePing(a->nextPing_++);
    (void)co_await a->Send(std::move(ping));
  }
}

asio::awaitable<void> Gateway::controlLoop(std::shared_ptr<AgentSession> a) {
  for (;;) {
    control::Codec::Peeked p = co_await a->codec_->Peek();
    if (p.err) co_return;
    record(p.raw);
    // A hook that returns true has consumed the message, and handle is skipped.
    if (hooks_.onMessage && co_await hooks_.onMessage(a, p)) continue;
    co_await handle(a, p);
  }
}

asio::awaitable<void> Gateway::handle(std::shared_ptr<AgentSession> a,
                                      const control::Codec::Peeked& p) {
  if (p.type == "hello") {
    auto hello = control::DecodeHello(p.raw);
    a->clienteID_ = hello.clienteID;
    // One session per customer: a newer one replaces the older.
    if (auto old = Agent(hello.clienteID); old && old != a) old->Drop();
    // agents_ holds only a weak reference. serveAgent's shared_ptr is what keeps the session
    // alive.
    agents_[hello.clienteID] = a;
    log_.Info("agente conectado", "cliente", hello.clienteID, "mac", hello.mac, "version",
              hello.version);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The welcome carries a first field of 0, a random 16-character hex value, and the current
    // Unix time in seconds.
    std::string line = control::Encode(control::Welcome{
        0, randomHex(8), std::chrono::duration_cast<std::chrono::seconds>(now).count()});
    (void)co_await a->Send(std::move(line));
  } else if (p.type == "request_port") {
    auto req = control::DecodeRequestPort(p.raw);
    auto port = co_await openPublicPort(a, req.deviceID);
    // The reply carries the request's id p.id. Failure is sent as a "port_unavailable" error with
    // the reason text.
    std::string line =
        port ? control::Encode(control::PortAssigned{p.id, req.deviceID, *port, opts_.publicHost})
             : control::Encode(control::Error{p.id, "port_unavailable", port.error().Message()});
    (void)co_await a->Send(std::move(line));
  } else if (p.type == "request_https_tunnel") {
    auto req = control::DecodeRequestHTTPSTunnel(p.raw);
    std::string name = "c" + std::to_string(a->clienteID_) + "-" + std::to_string(req.deviceID) +
                       "." + opts_.tunnelDomain;
    // The entry outlives this session. route checks on every use whether the customer's agent is
    // still alive.
    tunnels_[name] = {a->clienteID_, req.deviceID};
    std::string url = "https://" + name + ":" + std::to_string(opts_.httpsPort);
    std::string line = control::Encode(control::HTTPSTunnelAssigned{p.id, req.deviceID, url, name});
    (void)co_await a->Send(std::move(line));
  } else if (p.type == "release_port") {
    auto req = control::DecodeReleasePort(p.raw);
    // An unknown device is ignored and gets no reply. Closing the acceptor ends that port's accept
    // loop.
    if (auto it = a->ports_.find(req.deviceID); it != a->ports_.end()) {
      boost::system::error_code ignored;
      it->second->acceptor.close(ignored);
      a->ports_.erase(it);
    }
  } else if (p.type == "pong") {
    // answers our pings
  } else {
    log_.Warn("mensagem desconhecida", "type", p.type);
  }
}

asio::awaitable<base::Result<uint16_t>> Gateway::openPublicPort(std::shared_ptr<AgentSession> a,
                                                                int64_t device) {
  // A device keeps its port while its session lives.
  if (auto it = a->ports_.find(device); it != a->ports_.end()) co_return it->second->port;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(opts_.publicBind, ec);
  if (ec) co_return base::Error::New("endereço público inválido: " + opts_.publicBind);
  tcp::acceptor acc(ex_);
  // When portFirst is 0, there is a single attempt on port 0 and the OS picks. Otherwise each port
  // in the range is tried once, starting at nextPort_: range 40000–40002 with nextPort_ 40001
  // tries 40001, 40002, then 40000.
  uint16_t span = opts_.portFirst == 0 ? 1 : uint16_t(opts_.portLast - opts_.portFirst + 1);
  for (uint16_t i = 0; i < span; i++) {
    uint16_t port = 0;
    if (opts_.portFirst != 0) {
      port = nextPort_;
      // After portLast, the counter wraps back to portFirst.
      nextPort_ = nextPort_ >= opts_.portLast ? opts_.portFirst : uint16_t(nextPort_ + 1);
    }
    // Each attempt starts from a new acceptor that replaces the previous attempt's.
    acc = tcp::acceptor(ex_);
    acc.open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(tcp::endpoint(addr, port), ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
  }
  // ec holds the last attempt's error when every port failed.
  if (ec) co_return base::Error::New("nenhuma porta pública livre: " + ec.message());
  auto pp = std::make_shared<AgentSession::PublicPort>(std::move(acc));
  // The port actually bound differs from the requested one when 0 was asked for.
  pp->port = pp->acceptor.local_endpoint().port();
  a->ports_[device] = pp;
  // The loop shares ownership of pp but holds the agent only weakly, so an open port does not keep
  // a dropped session alive.
  spawn(servePublicPort(pp, a, device));
  co_return pp->port;
}

asio::awaitable<void> Gateway::servePublicPort(std::shared_ptr<AgentSession::PublicPort> pp,
                                               std::weak_ptr<AgentSession> weak, int64_t device) {
  for (;;) {
    auto [ec, sock] = co_await pp->acceptor.async_accept(nothrow);
    if (ec) co_return;
    auto agent = weak.lock();
    // Once the session is gone, the loop ends and stops accepting.
    if (!agent) co_return;
    // Each connection relays in its own task, so a slow relay does not hold up later accepts.
    spawn(relayOutside(agent, static_cast<uint32_t>(device), std::move(sock)));
  }
}

// One outside connection: a data stream for the device, relayed both ways.
asio::awaitable<void> Gateway::relayOutside(std::shared_ptr<AgentSession> agent, uint32_t device,
                                            tcp::socket sock) {
  auto outside = proxy::FromTcp(std::move(sock));
  auto st = co_await agent->OpenDataStream(device);
  if (!st) {
    // When the mux stream cannot be opened, the outside connection is closed at once.
    outside->Close();
    co_return;
  }
  auto stream = control::StreamConn(*st);
  co_await proxy::PipeBidi(*outside, *stream);
}

}  // namespace gateway
