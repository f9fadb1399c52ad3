#pragma once
// Newline-delimited JSON on a control stream: one message per line, a line at
// most 4 MiB, "\r\n" tolerated on input.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "control/messages.h"

namespace mux {
class Stream;
}

namespace control {

inline constexpr size_t kReadBufferSize = 65536;
inline constexpr size_t kMaxLineBytes = 4194304;

class Codec {
 public:
  explicit Codec(std::shared_ptr<mux::Stream> stream);
  ~Codec();

  // Writes line and "\n" as one write on the stream; lines written by different
  // tasks never interleave.
  boost::asio::awaitable<base::Error> Write(std::string line);
  // The next line without its end. The length limit is checked after each full
  // buffer load: "control: linha excede 4194304 bytes".
  boost::asio::awaitable<base::Result<std::string>> ReadRaw();

  struct Peeked {
    Type type;
    uint64_t id = 0;
    std::string raw;
    base::Error err;  // a read error (raw empty) or a decode error (raw kept)
  };
  // The next line with only its envelope decoded.
  boost::asio::awaitable<Peeked> Peek();

  const std::shared_ptr<mux::Stream>& stream() const { return stream_; }

 private:
  std::shared_ptr<mux::Stream> stream_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace control
