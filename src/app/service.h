#pragma once
// The service host: runs the serve function under a service manager, reporting
// its states and turning a stop or shutdown request into the cancellation of the
// serve function's context. The handler is portable; a platform backend feeds it
// requests and carries its reports (systemd on Linux).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace app {

// The service manager's values for states and controls.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4
};
namespace svcctl {
inline constexpr uint32_t kStop = 1;
inline constexpr uint32_t kInterrogate = 4;
inline constexpr uint32_t kShutdown = 5;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
}  // namespace svcctl

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t accepts = 0;  // accepted controls
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  ServiceStatus current;  // the status the manager believes in (for interrogate)
};

using ServeFunc = std::function<base::Error(base::Context)>;

// Where the handler's reports go.
class ServiceReporter {
 public:
  virtual ~ServiceReporter() = default;
  virtual void Report(const ServiceStatus& s) = 0;
};

// The handler the service dispatcher runs (quillnetService).
class QuillnetService {
 public:
  explicit QuillnetService(ServeFunc serve,
                           std::chrono::steady_clock::duration stopLimit = std::chrono::seconds(8));
  // Runs the serve function and answers requests until the service stops;
  // returns the service's exit code: 0 after a stop request, 1 when the serve
  // function ended by itself.
  uint32_t Execute(ServiceReporter& reporter);
  // A change request from the service manager; any thread.
  void Request(ChangeRequest req);

 private:
  ServeFunc serve_;
  std::chrono::steady_clock::duration stopLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> requests_;
};

struct ServiceRun {
  bool asService = false;
  base::Error err;        // the dispatcher's own failure
  uint32_t exitCode = 0;  // what the handler reported with STOPPED
};

// Runs serve under the service manager when the process was started by one;
// otherwise returns at once with asService false.
ServiceRun runAsWindowsService(ServeFunc serve);

}  // namespace app
