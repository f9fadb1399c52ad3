#pragma once
// Context: the cancellation signal with an optional deadline that every waiting
// operation takes. A derived context ends when its parent ends, when it is
// cancelled, or when its own deadline passes. Threads wait on it with Wait/WaitFor;
// coroutines await it with AsyncWait (base/context_asio.h); anything else can
// register a callback with OnDone.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends (the root of all others).
  Context();
  static Context Background() { return Context(); }

  // Derived contexts. Cancel() on a derived context ends it and its descendants,
  // never its parent.
  Context WithCancel() const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends the context with the "context canceled" error. No effect on the root or
  // on a context that has already ended.
  void Cancel() const;

  bool Done() const;
  // Empty while the context lives; afterwards Canceled() or DeadlineExceeded().
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks the calling thread until the context ends.
  void Wait() const;
  // Blocks until the context ends or the timeout passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;

  // Deregisters its callback when destroyed; if the callback is running on
  // another thread at that moment, waits for it to return.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<void> state_;
    uint64_t id_ = 0;
  };
  // Calls fn once when the context ends, on the thread that ends it (at once, on
  // this thread, if it has already ended). fn must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The two ways a context ends. Their codes are operation_canceled and timed_out.
  static const Error& Canceled();
  static const Error& DeadlineExceeded();

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base
