#include "app/service.h"

#include <memory>
#include <thread>

namespace app {

using Clock = std::chrono::steady_clock;

QuillnetService::QuillnetService(ServeFunc serve, Clock::duration stopLimit)
    : serve_(std::move(serve)), stopLimit_(stopLimit) {}

void QuillnetService::Request(ChangeRequest req) {
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();
}

uint32_t QuillnetService::Execute(ServiceReporter& reporter) {
  reporter.Report({ServiceState::kStartPending, 0});
  base::Context ctx = base::Context().WithCancel();
  struct CancelOnReturn {
    base::Context ctx;
    ~CancelOnReturn() { ctx.Cancel(); }
  } cancelOnReturn{ctx};

  // The serve function's result: one slot, shared with its thread, which never
  // blocks on it (and may outlive this call when a stop takes too long).
  struct Result {
    std::mutex* mu;
    std::condition_variable* cv;
    bool done = false;
  };
  auto result = std::make_shared<Result>(Result{&mu_, &cv_});
  auto alive = std::make_shared<std::mutex>();  // guards the pointers above after return
  auto valid = std::make_shared<bool>(true);
  std::thread([serve = serve_, ctx, result, alive, valid] {
    (void)serve(ctx);
    std::lock_guard al(*alive);
    if (!*valid) return;  // abandoned
    {
      std::lock_guard lk(*result->mu);
      result->done = true;
    }
    result->cv->notify_all();
  }).detach();
  auto abandon = [&] {
    std::lock_guard al(*alive);
    *valid = false;
  };

  reporter.Report({ServiceState::kRunning, svcctl::kAcceptStop | svcctl::kAcceptShutdown});
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return result->done || !requests_.empty(); });
    if (result->done) {
      lk.unlock();
      abandon();
      reporter.Report({ServiceState::kStopped, 0});
      return 1;  // the serve function ended by itself
    }
    ChangeRequest req = requests_.front();
    requests_.pop_front();
    switch (req.cmd) {
      case svcctl::kInterrogate:
        lk.unlock();
        reporter.Report(req.current);
        lk.lock();
        break;
      case svcctl::kStop:
      case svcctl::kShutdown: {
        lk.unlock();
        reporter.Report({ServiceState::kStopPending, 0});
        ctx.Cancel();
        lk.lock();
        cv_.wait_for(lk, stopLimit_, [&] { return result->done; });
        lk.unlock();
        abandon();
        reporter.Report({ServiceState::kStopped, 0});
        return 0;
      }
      default:
        break;  // pause, continue and the like are not accepted
    }
  }
}

}  // namespace app
