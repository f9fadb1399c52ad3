#pragma once
// Transports for sessions: any Asio stream socket, and TLS over TCP.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

#include "mux/mux.h"

namespace mux {

template <class Socket>
class SocketTransport : public Transport {
 public:
  explicit SocketTransport(Socket s) : s_(std::move(s)) {}
  asio::any_io_executor Executor() override { return s_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, size_t>> ReadSome(asio::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<ErrorCode> WriteAll(std::span<const asio::const_buffer> bufs) override {
    auto [ec, n] = co_await asio::async_write(s_, bufs, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void Close() override {
    ErrorCode ignored;
    s_.close(ignored);
  }
  Socket& socket() { return s_; }

 private:
  Socket s_;
};

// TLS writes one record per buffer handed to it, so small frames are gathered
// into one staging buffer first; large payloads go through as they are.
class TlsTransport : public Transport {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  explicit TlsTransport(Stream s) : s_(std::move(s)) {}
  asio::any_io_executor Executor() override { return s_.get_executor(); }
  asio::awaitable<std::tuple<ErrorCode, size_t>> ReadSome(asio::mutable_buffer b) override;
  asio::awaitable<ErrorCode> WriteAll(std::span<const asio::const_buffer> bufs) override;
  void Close() override;
  Stream& stream() { return s_; }

 private:
  Stream s_;
  std::vector<uint8_t> staging_;
};

std::unique_ptr<Transport> MakeTcpTransport(asio::ip::tcp::socket s);
std::unique_ptr<Transport> MakeTlsTransport(TlsTransport::Stream s);

}  // namespace mux
