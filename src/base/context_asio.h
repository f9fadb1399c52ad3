#pragma once
// Awaiting a Context from a coroutine on Boost.Asio.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <optional>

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

// Runs a coroutine on an executor from another thread and waits for its result,
// or for ctx to end first (the coroutine is then cancelled and nullopt returned).
// Never call it from a thread that runs ex: it would wait for itself.
template <class R>
std::optional<R> RunSync(const boost::asio::any_io_executor& ex, const Context& ctx,
                         std::function<boost::asio::awaitable<R>()> f) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  std::promise<std::optional<R>> done;
  auto fut = done.get_future();
  asio::co_spawn(
      ex,
      [&f, ctx]() -> asio::awaitable<std::optional<R>> {
        auto r = co_await (f() || AsyncWait(ctx));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        co_return std::nullopt;
      },
      [&done](std::exception_ptr e, std::optional<R> r) {
        if (e) {
          done.set_exception(e);
        } else {
          done.set_value(std::move(r));
        }
      });
  return fut.get();
}

}  // namespace base
