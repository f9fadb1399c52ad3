/*
 * Implements Context with one shared State per derived context. A State holds a mutex-guarded done
 * flag, the error, the effective deadline, and OnDone callbacks keyed by increasing ids. A child
 * registers a callback on its parent that ends the child with the parent's error. The child also
 * holds its parent strongly, so its destructor can deregister that callback. Deadlines are
 * enforced by one lazily started, detached thread that keeps a time-ordered queue of weak State
 * pointers.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

using Clock = Context::Clock;

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;  // effective: min over ancestors
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // runningId and runningThread let remove() see that the callback it wants to drop has already
  // been taken by finish().
  uint64_t runningId = 0;  // callback being run by finish(), 0 when none
  std::thread::id runningThread;

  std::shared_ptr<State> parent;  // keeps the parent alive for deregistration
  uint64_t parentReg = 0;
  uint64_t timerKey = 0;  // entry in the deadline service, 0 when none

  ~State();
  void finish(const Error& e);
  uint64_t add(std::function<void()> fn);  // 0 when already done (fn was run)
  void remove(uint64_t id);
};

namespace {

// One thread ends contexts whose deadline passes.
class DeadlineService {
 public:
  // Never destroyed: contexts held by static objects may outlive any static.
  static DeadlineService& get() {
    static DeadlineService* s = new DeadlineService;
    return *s;
  }

  // The worker thread starts with the first deadline. It is notified only when the new entry
  // becomes the earliest, since otherwise its current wait_until already ends sooner.
  uint64_t add(Clock::time_point when, std::weak_ptr<Context::State> st) {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      thread_ = std::thread([this] { loop(); });
      thread_.detach();
    }
    uint64_t key = ++nextKey_;
    bool first = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(when, key), std::move(st));
    // index_ maps each key to its time so that remove can rebuild the queue's (time, key) map key.
    index_.emplace(key, when);
    if (first) cv_.notify_one();
    return key;
  }

  void remove(uint64_t key) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      queue_.erase(std::make_pair(it->second, key));
      index_.erase(it);
    }
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be removed while we wait.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        // wait_until can return early, or when a new earliest entry arrives, so the loop re-reads
        // the queue head either way.
        cv_.wait_until(lk, when);
        continue;
      }
      // A State destroyed before its deadline fails to lock here, and its entry is simply dropped.
      auto st = first->second.lock();
      index_.erase(first->first.second);
      queue_.erase(first);
      if (st) {
        lk.unlock();
        st->finish(Context::DeadlineExceeded());
        st.reset();  // its destructor may call remove(): not under our lock
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context::State>> queue_;
  std::map<uint64_t, Clock::time_point> index_;
  uint64_t nextKey_ = 0;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace

Context::State::~State() {
  // Removes the pending timer and this child's callback on the parent, so neither keeps an entry
  // for a State that is gone.
  if (timerKey != 0) DeadlineService::get().remove(timerKey);
  if (parent && parentReg != 0) parent->remove(parentReg);
}

void Context::State::finish(const Error& e) {
  std::unique_lock lk(mu);
  // Only the first end counts: a later Cancel or deadline keeps the first error.
  if (done) return;
  done = true;
  err = e;
  cv.notify_all();
  // Callbacks run outside the lock, one at a time, so that a Registration being
  // destroyed on another thread can wait for the one that is running.
  while (!callbacks.empty()) {
    // Each callback is erased before it runs, so a concurrent remove() for it finds nothing and
    // waits on runningId instead.
    auto it = callbacks.begin();
    auto fn = std::move(it->second);
    runningId = it->first;
    runningThread = std::this_thread::get_id();
    callbacks.erase(it);
    lk.unlock();
    fn();
    lk.lock();
    runningId = 0;
    cv.notify_all();
  }
}

uint64_t Context::State::add(std::function<void()> fn) {
  {
    std::lock_guard lk(mu);
    if (!done) {
      uint64_t id = nextId++;
      callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // The context has already ended, so fn runs at once on the caller's thread; returning 0 tells
  // OnDone not to hand out a live Registration.
  fn();
  return 0;
}

void Context::State::remove(uint64_t id) {
  std::unique_lock lk(mu);
  if (callbacks.erase(id) > 0) return;
  // The id was not pending, so it has either run already or is being run by finish now. The wait
  // is skipped when that run is on this thread, because a callback that destroys its own
  // Registration would otherwise wait for itself.
  cv.wait(lk, [&] { return runningId != id || runningThread == std::this_thread::get_id(); });
}

Context::Context() = default;

const Error& Context::Canceled() {
  static const Error e =
      Error::WithCode("context canceled", std::make_error_code(std::errc::operation_canceled));
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error e =
      Error::WithCode("context deadline exceeded", std::make_error_code(std::errc::timed_out));
  return e;
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  if (s_) {
    // The child starts with the parent's effective deadline, which WithDeadline may lower.
    child->deadline = s_->deadline;
    child->parent = s_;
    std::weak_ptr<State> weak = child;
    std::weak_ptr<State> weakParent = s_;
    // Weak captures keep the parent's callback map from owning the child. If the parent has
    // already ended, add runs this callback at once, so the child is returned already ended.
    child->parentReg = s_->add([weak, weakParent] {
      auto c = weak.lock();
      auto p = weakParent.lock();
      if (c && p) c->finish(p->err);
    });
  }
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  // A deadline no earlier than the inherited one starts no timer: with an inherited deadline T,
  // asking for T plus 5s keeps T.
  if (c.s_->deadline && *c.s_->deadline <= deadline) {
    return c;  // the parent ends first anyway
  }
  c.s_->deadline = deadline;
  // A deadline that has already passed ends the context at once instead of queueing a timer.
  if (Clock::now() >= deadline) {
    c.s_->finish(DeadlineExceeded());
  } else {
    c.s_->timerKey = DeadlineService::get().add(deadline, c.s_);
  }
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (s_) s_->finish(Canceled());
}

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

void Context::Wait() const {
  if (!s_) {
    // The root never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!s_) {
    // The root cannot end, so this sleeps for the whole timeout and reports false.
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!s_) return r;  // the root never ends
  uint64_t id = s_->add(std::move(fn));
  if (id != 0) {
    r.state_ = s_;
    r.id_ = id;
  }
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  // Zeroing the source's id stops its destructor from removing the callback that now belongs here.
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Any callback this Registration held is removed before the other's is taken over.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  Reset();
}

void Context::Registration::Reset() {
  if (state_ && id_ != 0) {
    // state_ is a shared_ptr<void> in the header, and only OnDone sets it, always to a State;
    // holding it also keeps that State alive until removal.
    static_cast<State*>(state_.get())->remove(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace base
