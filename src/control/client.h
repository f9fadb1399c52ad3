#pragma once
// The control client: keeps the agent connected to the gateway (dial, TLS,
// session, "hello", control loop, reconnect with 1, 2, 4, 8, then 15 s waits),
// serves port and tunnel requests, and relays the data streams the gateway opens.
// Everything runs on one executor; plain threads use the *Sync methods.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "control/messages.h"
#include "logger/logger.h"
#include "mux/mux.h"
#include "proxy/proxy.h"

namespace boost::asio::ssl {
class context;
}
namespace base {
class Waiter;
}

namespace control {

class Codec;

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The protocol's waits, in one place so that tests can shrink them.
struct Timing {
  Clock::duration Dial = std::chrono::seconds(20);
  Clock::duration Handshake = std::chrono::seconds(30);
  Clock::duration Ready = std::chrono::seconds(15);   // a request waiting for a session
  Clock::duration Answer = std::chrono::seconds(15);  // a request waiting for its answer
  Clock::duration FirstRetry = std::chrono::seconds(1);
  Clock::duration MaxRetry = std::chrono::seconds(15);
  mux::Settings Session = mux::Config();
};

using DialFunc =
    std::function<asio::awaitable<base::Result<std::unique_ptr<proxy::Conn>>>(uint32_t deviceID)>;

struct ClientOptions {
  std::string ServerAddr;
  auth::TLSConfig TLSConfig;
  int64_t ClienteID = 0;
  std::string Mac;
  std::string Hostname;
  std::string Version;
  logger::Slogger* Logger = nullptr;                      // the process logger when empty
  DialFunc DialDevice;                                    // may be empty
  std::function<asio::awaitable<void>()> OnSessionStart;  // run on every "welcome"; may be empty
  Timing timing;
};

struct ConnState {
  bool Connected = false;
  std::chrono::system_clock::time_point ConnectedSince{};
  std::string LastErr;
};

// A data stream as a relay connection (its close is a half-close).
std::unique_ptr<proxy::Conn> StreamConn(std::shared_ptr<mux::Stream> s);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> NewClient(asio::any_io_executor ex, ClientOptions opts);
  ~Client();

  // Connects and reconnects until ctx ends; then returns ctx's error.
  asio::awaitable<base::Error> Run(base::Context ctx);
  ConnState State() const;

  asio::awaitable<base::Result<PortAssigned>> RequestPort(base::Context ctx, int64_t device);
  asio::awaitable<base::Result<HTTPSTunnelAssigned>> RequestHTTPSTunnel(base::Context ctx,
                                                                        int64_t device);
  asio::awaitable<base::Error> ReleasePort(int64_t device);

  // The same from a thread that does not run the executor.
  base::Result<PortAssigned> RequestPortSync(const base::Context& ctx, int64_t device);
  base::Result<HTTPSTunnelAssigned> RequestHTTPSTunnelSync(const base::Context& ctx,
                                                           int64_t device);
  base::Error ReleasePortSync(int64_t device);

  asio::any_io_executor Executor() const { return ex_; }
  // Open requests waiting for an answer.
  size_t PendingRequests() const;

 private:
  template <class T>
  struct Slot;
  template <class T>
  using PendingMap = std::map<uint64_t, std::shared_ptr<Slot<T>>>;

  Client(asio::any_io_executor ex, ClientOptions opts);
  uint64_t nextID();
  asio::awaitable<base::Error> waitReadyTimeout(base::Context ctx, Clock::duration limit);
  void markReady();
  void markNotReady();
  void setConn(bool connected, const std::string& reason);
  asio::awaitable<base::Error> runOnce(base::Context ctx);
  asio::awaitable<base::Error> controlLoop(std::shared_ptr<Codec> codec);
  asio::awaitable<void> acceptDataStreams(base::Context ctx, std::shared_ptr<mux::Session> s);
  asio::awaitable<void> handleDataStream(std::shared_ptr<mux::Stream> s);
  template <class Answer>
  asio::awaitable<base::Result<Answer>> request(base::Context ctx, PendingMap<Answer>& pending,
                                                std::string line, uint64_t id, const char* rejected,
                                                const char* timeout);
  template <class Answer, class Decode>
  void deliver(PendingMap<Answer>& pending, uint64_t id, Decode decode);
  void spawn(asio::awaitable<void> task, const char* what);

  asio::any_io_executor ex_;
  ClientOptions opts_;
  logger::Slogger& log_;
  std::unique_ptr<asio::ssl::context> ssl_;

  mutable std::mutex mu_;
  std::shared_ptr<mux::Session> sess_;
  std::shared_ptr<Codec> codec_;
  bool ready_ = false;
  std::unique_ptr<base::Waiter> readyWake_;  // notified by markReady
  PendingMap<PortAssigned> pending_;
  PendingMap<HTTPSTunnelAssigned> pendingHTTPS_;
  uint64_t idSeq_ = 0;
  bool connected_ = false;
  std::chrono::system_clock::time_point connectedSince_{};
  std::string lastErr_;
};

}  // namespace control
