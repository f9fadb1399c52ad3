#pragma once
// The gateway side of the agent's protocol, for development and tests: a TLS 1.3
// listener that demands a client certificate, one server-role session per agent,
// "welcome" and pings on the control stream, public TCP ports per device whose
// connections become data streams, and HTTPS tunnel assignments.
//
// Everything runs on one executor. Tests hook in through Hooks.

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/codec.h"
#include "logger/logger.h"
#include "mux/mux.h"

namespace gateway {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string listen = "127.0.0.1:0";    // control endpoint, host:port
  std::string publicBind = "127.0.0.1";  // where public device ports listen
  std::string publicHost = "127.0.0.1";  // host announced in "port_assigned"
  uint16_t portFirst = 0, portLast = 0;  // public port range; 0 picks any free port
  std::string tunnelDomain = "localhost";
  uint16_t httpsPort = 8443;  // announced in tunnel URLs
  std::string httpsListen;    // the HTTPS front door, host:port; empty: none
  Clock::duration pingInterval = std::chrono::seconds(30);
  mux::Settings session = mux::Config();
  logger::Slogger* log = nullptr;  // the process logger when empty
};

class Gateway;

// One connected agent.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  int64_t ClienteID() const { return clienteID_; }
  const std::shared_ptr<mux::Session>& Session() const { return session_; }
  // Writes one control line.
  asio::awaitable<base::Error> Send(std::string line);
  // Opens a data stream and writes the device header.
  asio::awaitable<base::Result<std::shared_ptr<mux::Stream>>> OpenDataStream(uint32_t device);
  // Drops the connection at once.
  void Drop();

 private:
  friend class Gateway;

 public:
  struct PublicPort;

 private:
  std::shared_ptr<mux::Session> session_;
  std::shared_ptr<control::Codec> codec_;
  int64_t clienteID_ = 0;
  uint64_t nextPing_ = 1;
  std::map<int64_t, std::shared_ptr<PublicPort>> ports_;  // by device
};

// What a test can change. A hook returning true has handled the message itself.
struct Hooks {
  std::function<asio::awaitable<bool>(std::shared_ptr<AgentSession>, const control::Codec::Peeked&)>
      onMessage;
};

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  // tls: server certificate, key, and the client CA that signs agent certificates.
  static std::shared_ptr<Gateway> New(asio::any_io_executor ex, Options opts,
                                      std::shared_ptr<asio::ssl::context> tls, Hooks hooks = {});
  base::Error Listen();
  uint16_t Port() const;
  // The HTTPS front door: terminates TLS with `front` (a certificate for the
  // tunnel names), routes by SNI to the agent and device that registered the
  // name, and relays the decrypted bytes as a data stream. Unknown names are
  // refused during the handshake.
  base::Error ListenFrontDoor(std::shared_ptr<asio::ssl::context> front);
  uint16_t FrontDoorPort() const;
  void Start();
  void Stop();

  // The newest session of a customer, if connected.
  std::shared_ptr<AgentSession> Agent(int64_t clienteID) const;
  // Every control line received, in order (thread-safe).
  std::vector<std::string> Received() const;
  // Waits (from another thread) until `pred` holds for the received lines.
  bool WaitReceived(const std::function<bool(const std::vector<std::string>&)>& pred,
                    std::chrono::milliseconds timeout) const;
  size_t Connections() const;

 private:
  Gateway(asio::any_io_executor ex, Options opts, std::shared_ptr<asio::ssl::context> tls,
          Hooks hooks);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<boost::system::error_code> serverHandshake(
      std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls);
  asio::awaitable<void> frontDoorLoop();
  asio::awaitable<void> serveFrontDoor(asio::ip::tcp::socket sock);
  static int onServerName(SSL* ssl, int* alert, void* arg);
  // The agent and device behind a tunnel name, if it is registered and connected.
  std::pair<std::shared_ptr<AgentSession>, int64_t> route(const std::string& name) const;
  asio::awaitable<void> serveAgent(asio::ip::tcp::socket sock);
  asio::awaitable<void> controlLoop(std::shared_ptr<AgentSession> a);
  asio::awaitable<void> pingLoop(std::shared_ptr<AgentSession> a);
  asio::awaitable<void> handle(std::shared_ptr<AgentSession> a, const control::Codec::Peeked& p);
  asio::awaitable<base::Result<uint16_t>> openPublicPort(std::shared_ptr<AgentSession> a,
                                                         int64_t device);
  asio::awaitable<void> servePublicPort(std::shared_ptr<AgentSession::PublicPort> pp,
                                        std::weak_ptr<AgentSession> agent, int64_t device);
  asio::awaitable<void> relayOutside(std::shared_ptr<AgentSession> agent, uint32_t device,
                                     asio::ip::tcp::socket sock);
  void record(const std::string& line);
  void spawn(asio::awaitable<void> task);

  asio::any_io_executor ex_;
  Options opts_;
  std::shared_ptr<asio::ssl::context> tls_;
  Hooks hooks_;
  logger::Slogger& log_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::acceptor frontAcceptor_;
  std::shared_ptr<asio::ssl::context> front_;
  std::map<std::string, std::pair<int64_t, int64_t>> tunnels_;  // name → (cliente, device)
  std::map<int64_t, std::weak_ptr<AgentSession>> agents_;
  std::atomic<size_t> connections_{0};  // read from other threads by tests
  uint16_t nextPort_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
};

// A server TLS context: TLS 1.3 only, ALPN "quiln/1", the client certificate
// required and checked against the CA file.
base::Result<std::shared_ptr<asio::ssl::context>> ServerTLS(const std::string& certFile,
                                                            const std::string& keyFile,
                                                            const std::string& clientCAFile);

}  // namespace gateway
