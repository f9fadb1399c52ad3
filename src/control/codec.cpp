/*
 * Frames control messages as text lines on a mux stream. Write appends the newline and sends in
 * one call; ReadRaw keeps a 64 KiB buffer between calls, with start_ and end_ marking the unread
 * bytes, so data after one line stays for the next call; Peek reads a line and decodes only its
 * type and id.
 */
#include "control/codec.h"

#include <boost/asio/buffer.hpp>
#include <cstring>

#include "mux/mux.h"

namespace control {

namespace asio = boost::asio;

Codec::Codec(std::shared_ptr<mux::Stream> stream)
    : stream_(std::move(stream)), buf_(new char[kReadBufferSize]) {}

Codec::~Codec() = default;

asio::awaitable<base::Error> Codec::Write(std::string line) {
  line += '\n';
  // The stream runs one write at a time, so the line goes out whole.
  co_return co_await stream_->Write(asio::buffer(line));
}

asio::awaitable<base::Result<std::string>> Codec::ReadRaw() {
  std::string gathered;
  for (;;) {
    const char* begin = buf_.get() + start_;
    // A line end among the buffered bytes completes the line; the bytes after it stay for the next
    // call.
    if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
      size_t len = static_cast<const char*>(nl) - begin;
      gathered.append(begin, len);
      start_ += len + 1;
      if (!gathered.empty() && gathered.back() == '\r') gathered.pop_back();
      co_return gathered;
    }
    // Long lines are gathered in 64 KiB pieces, so a line is rejected once more than 4 MiB has
    // been gathered without a newline.
    if (end_ - start_ == kReadBufferSize) {
      // A full buffer without a line end: keep it and check the limit.
      gathered.append(begin, kReadBufferSize);
      start_ = end_ = 0;
      if (gathered.size() > kMaxLineBytes) {
        co_return base::Error::New("control: linha excede " + std::to_string(kMaxLineBytes) +
                                   " bytes");
      }
    } else if (start_ > 0) {
      // Unread bytes move to the front so the next read has the most room.
      std::memmove(buf_.get(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto r = co_await stream_->Read(asio::buffer(buf_.get() + end_, kReadBufferSize - end_));
    if (!r) co_return r.error();  // what was gathered is dropped
    end_ += *r;
  }
}

asio::awaitable<Codec::Peeked> Codec::Peek() {
  Peeked p;
  auto line = co_await ReadRaw();
  if (!line) {
    p.err = line.error();
    co_return p;
  }
  p.raw = std::move(*line);
  auto env = DecodeEnvelope(p.raw);
  if (!env) {
    p.err = env.error();
    co_return p;
  }
  p.type = std::move(env->type);
  p.id = env->id;
  co_return p;
}

}  // namespace control
