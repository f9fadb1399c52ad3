/*
 * Implements the TLS transport's read, gathered write and close, plus factories that wrap
 * connected TCP or TLS sockets as Transport objects with Nagle's delay turned off. WriteAll copies
 * small buffers into staging_ and sends them in as few writes as it can, flushing before each
 * large buffer so the bytes keep their order.
 */
#include "mux/transport.h"

#include <cstring>

namespace mux {

namespace {
constexpr size_t kStagingLimit = 256 * 1024;
constexpr size_t kDirectWrite = 64 * 1024;
}  // namespace

asio::awaitable<std::tuple<ErrorCode, size_t>> TlsTransport::ReadSome(asio::mutable_buffer b) {
  co_return co_await s_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<ErrorCode> TlsTransport::WriteAll(std::span<const asio::const_buffer> bufs) {
  auto flush = [this]() -> asio::awaitable<ErrorCode> {
    if (staging_.empty()) co_return ErrorCode();
    auto [ec, n] =
        co_await asio::async_write(s_, asio::buffer(staging_), asio::as_tuple(asio::use_awaitable));
    // The staged bytes are dropped even when the write failed, so the next call starts with an
    // empty buffer.
    staging_.clear();
    co_return ec;
  };
  for (const auto& b : bufs) {
    // A buffer of 64 KiB or more is sent by itself, after anything already staged, so the order on
    // the wire still matches bufs.
    if (b.size() >= kDirectWrite) {
      if (ErrorCode ec = co_await flush()) co_return ec;
      auto [ec, n] = co_await asio::async_write(s_, b, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      continue;
    }
    // Flushing first keeps staging_ at most kStagingLimit bytes: with 250 KiB staged, a 10 KiB
    // buffer sends the 250 KiB before it is copied in.
    if (staging_.size() + b.size() > kStagingLimit) {
      if (ErrorCode ec = co_await flush()) co_return ec;
    }
    const auto* p = static_cast<const uint8_t*>(b.data());
    staging_.insert(staging_.end(), p, p + b.size());
  }
  ErrorCode ec = co_await flush();
  // Vector growth can leave capacity above the limit; releasing it keeps an idle transport from
  // holding that memory.
  if (staging_.capacity() > kStagingLimit) staging_.shrink_to_fit();
  co_return ec;
}

void TlsTransport::Close() {
  // No close_notify: closing a session sends nothing, the connection just ends.
  ErrorCode ignored;
  s_.next_layer().close(ignored);
}

std::unique_ptr<Transport> MakeTcpTransport(asio::ip::tcp::socket s) {
  ErrorCode ignored;
  s.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<SocketTransport<asio::ip::tcp::socket>>(std::move(s));
}

std::unique_ptr<Transport> MakeTlsTransport(TlsTransport::Stream s) {
  ErrorCode ignored;
  s.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<TlsTransport>(std::move(s));
}

}  // namespace mux
