#pragma once
// A client-role session and a server-role session connected over loopback TCP,
// plain or TLS 1.3 with certificates made on the spot, each on its own io thread.

#include <memory>

#include "mux/mux.h"
#include "support/rawpeer.h"

namespace testsupport {

struct MuxPair {
  enum class Kind { kTCP, kTLS };
  MuxPair(Kind kind, mux::Settings client, mux::Settings server);
  ~MuxPair();
  IoThread clientIO, serverIO;
  std::shared_ptr<mux::Session> client, server;
};

}  // namespace testsupport
