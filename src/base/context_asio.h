#pragma once
// Awaiting a Context from a coroutine on Boost.Asio.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"

namespace base {

// Completes when ctx ends. It is also cancellable through the awaiting
// coroutine's cancellation slot, so it can be one side of an `||` race.
inline boost::asio::awaitable<void> AsyncWait(Context ctx) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // Moving the expiry into the past also ends a wait that starts after the post.
  auto reg = ctx.OnDone([timer, ex] {
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace base
