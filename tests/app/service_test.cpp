/*
 * Drives QuillnetService through a fake manager. Execute runs the serve function and reports
 * StartPending, Running, then StopPending and Stopped, while Request delivers control codes from
 * another thread. The tests run Execute through std::async and wait for a Running report before
 * sending requests, then compare the whole report sequence exactly.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;

// A fake service manager: records every report.
class FakeManager : public ServiceReporter {
 public:
  // Report is called on Execute's thread while the test thread reads, which is why reports_ is
  // guarded by mu_.
  void Report(const ServiceStatus& s) override {
    std::lock_guard lk(mu_);
    reports_.push_back(s);
  }
  std::vector<ServiceStatus> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  // Polls a copy of the reports every millisecond until a Running report appears or the timeout
  // passes.
  bool WaitRunning(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& r : Reports()) {
        if (r.state == ServiceState::kRunning) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<ServiceStatus> reports_;
};

const ServiceStatus kStartPending{ServiceState::kStartPending, 0};
// Reports are compared field by field, so the expected second field must match exactly: 5 for
// Running and 0 for the other states.
const ServiceStatus kRunning{ServiceState::kRunning, 5};
const ServiceStatus kStopPending{ServiceState::kStopPending, 0};
const ServiceStatus kStopped{ServiceState::kStopped, 0};

// A serve function that returns only once its context is cancelled.
base::Error untilCancelled(base::Context ctx) {
  ctx.Wait();
  return base::Error();
}

TEST(Service, StopAndShutdownCancelTheServeFunction) {
  for (uint32_t cmd : {svcctl::kStop, svcctl::kShutdown}) {
    FakeManager m;
    std::atomic<bool> cancelled{false};
    QuillnetService svc([&](base::Context ctx) {
      ctx.Wait();
      cancelled = true;
      return base::Error();
    });
    auto code = std::async(std::launch::async, [&] { return svc.Execute(m); });
    ASSERT_TRUE(m.WaitRunning(2s));
    svc.Request({cmd, kRunning});
    // A requested stop, whether stop or shutdown, ends Execute with exit code 0.
    EXPECT_EQ(code.get(), 0u);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(m.Reports(),
              (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStopped}));
  }
}

TEST(Service, InterrogateAndOtherRequests) {
  FakeManager m;
  QuillnetService svc(untilCancelled);
  auto code = std::async(std::launch::async, [&] { return svc.Execute(m); });
  ASSERT_TRUE(m.WaitRunning(2s));
  // Interrogate adds one more Running report; pause (2) and continue (3) add none.
  svc.Request({svcctl::kInterrogate, kRunning});
  svc.Request({2 /* pause */, kRunning});
  svc.Request({3 /* continue */, kRunning});
  svc.Request({svcctl::kStop, kRunning});
  EXPECT_EQ(code.get(), 0u);
  EXPECT_EQ(m.Reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning,
                                                     kStopPending, kStopped}));
}

TEST(Service, ServeEndingByItselfStopsWithExitCodeOne) {
  FakeManager m;
  // When the serve function returns without being asked to stop, the exit code is 1 and there is
  // no StopPending report.
  QuillnetService svc([](base::Context) { return base::Error::New("boom"); });
  EXPECT_EQ(svc.Execute(m), 1u);
  EXPECT_EQ(m.Reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kStopped}));
}

// The serve function here ignores cancellation: Execute gives up after about eight seconds (7.9 to
// 9.5 s allowed), still reports Stopped and returns 0.
TEST(Service, StopIsCutOffAfterTheLimit) {
  FakeManager m;
  std::atomic<bool> release{false};
  QuillnetService svc([&](base::Context) {
    while (!release) std::this_thread::sleep_for(5ms);  // ignores cancellation
    return base::Error();
  });
  auto code = std::async(std::launch::async, [&] { return svc.Execute(m); });
  ASSERT_TRUE(m.WaitRunning(2s));
  auto start = std::chrono::steady_clock::now();
  svc.Request({svcctl::kStop, kRunning});
  EXPECT_EQ(code.get(), 0u);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 9500ms);
  EXPECT_EQ(m.Reports().back(), kStopped);
  release = true;  // the abandoned serve function may now end
  // Gives the still-running loop time to see release before the test's locals go out of scope.
  std::this_thread::sleep_for(20ms);
}

TEST(Service, ConsoleIsNoService) {
  // With NOTIFY_SOCKET unset, runAsWindowsService reports that it is not running as a service,
  // returns no error and never calls the serve function.
  unsetenv("NOTIFY_SOCKET");
  bool served = false;
  auto r = runAsWindowsService([&](base::Context) {
    served = true;
    return base::Error();
  });
  EXPECT_FALSE(r.asService);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(served);
}

}  // namespace
}  // namespace app
