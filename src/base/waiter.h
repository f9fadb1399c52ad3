#pragma once
// A wake-up point for coroutines on one executor: callers check their condition,
// then Wait; Notify wakes every waiter, which checks again. A wait completes with
// operation_aborted when its cancellation slot fires.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <vector>

namespace base {

class Waiter {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit Waiter(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { NotifyAll(boost::asio::error::operation_aborted); }

  template <class Token>
  auto Wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto h) {
          // The slot is taken from the type-erased handler: wrapping installs a
          // cancellation state of its own in the original slot.
          Handler handler(std::move(h));
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          uint64_t id = ++nextID_;
          if (slot.is_connected()) {
            slot.assign([this, id](boost::asio::cancellation_type) { cancel(id); });
          }
          waiters_.push_back(Entry{id, std::move(handler)});
        },
        token);
  }

  void Notify() { NotifyAll({}); }
  bool HasWaiters() const { return !waiters_.empty(); }

  void NotifyAll(boost::system::error_code ec) {
    if (waiters_.empty()) return;
    std::vector<Entry> all;
    all.swap(waiters_);
    for (auto& e : all) complete(std::move(e.handler), ec);
  }

 private:
  struct Entry {
    uint64_t id;
    Handler handler;
  };

  void cancel(uint64_t id) {
    for (size_t i = 0; i < waiters_.size(); i++) {
      if (waiters_[i].id == id) {
        Handler h = std::move(waiters_[i].handler);
        waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
        // Called from the slot's own handler: the slot is left alone.
        complete(std::move(h), boost::asio::error::operation_aborted, false);
        return;
      }
    }
  }

  void complete(Handler h, boost::system::error_code ec, bool clearSlot = true) {
    if (clearSlot) {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
    }
    boost::asio::post(ex_, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  boost::asio::any_io_executor ex_;
  std::vector<Entry> waiters_;
  uint64_t nextID_ = 0;
};

}  // namespace base
