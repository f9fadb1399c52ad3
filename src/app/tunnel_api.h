#pragma once
// The tunnel command's local HTTP API: GET /api/tunnel (the tunnel's facts as
// JSON), /healthz, 5 s to read a request's headers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace app {

class TunnelAPI {
 public:
  // body: the document served at /api/tunnel (a JSON object and a newline).
  TunnelAPI(boost::asio::any_io_executor ex, std::string body);
  ~TunnelAPI();
  // Binds host:port (empty host: all interfaces).
  base::Error Listen(const std::string& addr);
  unsigned short Port() const;
  // Serves until Shutdown; an error other than the shutdown is returned.
  boost::asio::awaitable<base::Error> Serve();
  // Stops accepting and gives open connections `grace` before closing them.
  boost::asio::awaitable<void> Shutdown(std::chrono::steady_clock::duration grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace app
