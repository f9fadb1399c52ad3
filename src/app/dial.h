#pragma once
// Dialling a device's local target for a relayed stream.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "proxy/proxy.h"

namespace app {

// A TCP connection to host:port within the time limit. Errors read
// "dial <target>: <cause>".
boost::asio::awaitable<base::Result<std::unique_ptr<proxy::Conn>>> DialTCP(
    std::string target, std::chrono::steady_clock::duration limit);

}  // namespace app
