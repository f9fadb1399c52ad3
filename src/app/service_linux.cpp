// The service backend on Linux: systemd. A process counts as started by the
// service manager when NOTIFY_SOCKET is set; it reports READY=1 once running and
// STOPPING=1 on a stop request, and a stop request is SIGTERM.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/service.h"

namespace app {

namespace {

class SystemdReporter : public ServiceReporter {
 public:
  explicit SystemdReporter(std::string path) : path_(std::move(path)) {}
  base::Error Open() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return base::Error::FromErrno("notify socket", errno);
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof addr_.sun_path) {
      return base::Error::New("NOTIFY_SOCKET inválido: " + path_);
    }
    std::memcpy(addr_.sun_path, path_.data(), path_.size());
    if (path_[0] == '@') addr_.sun_path[0] = '\0';  // abstract namespace
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    return base::Error();
  }
  ~SystemdReporter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Report(const ServiceStatus& s) override {
    switch (s.state) {
      case ServiceState::kRunning:
        send("READY=1");
        break;
      case ServiceState::kStopPending:
        send("STOPPING=1");
        break;
      default:
        break;  // systemd follows start and stop by the process itself
    }
  }

 private:
  void send(const std::string& msg) {
    (void)::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr_),
                   len_);
  }
  std::string path_;
  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
};

}  // namespace

ServiceRun runAsWindowsService(ServeFunc serve) {
  ServiceRun run;
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (sock == nullptr || *sock == '\0') return run;  // a console, not the service manager
  run.asService = true;
  SystemdReporter reporter(sock);
  if (base::Error e = reporter.Open()) {
    run.err = e;
    return run;
  }
  QuillnetService service(std::move(serve));
  // SIGTERM (and SIGINT) are the stop requests; the caller has blocked them in
  // every thread, so this one takes them with sigtimedwait.
  std::atomic<bool> done{false};
  std::thread signals([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    bool asked = false;
    while (!done) {
      timespec tick{0, 100 * 1000 * 1000};
      int sig = ::sigtimedwait(&set, nullptr, &tick);
      if (sig > 0 && !asked) {
        asked = true;
        service.Request({svcctl::kStop, {ServiceState::kRunning, 0}});
      }
    }
  });
  run.exitCode = service.Execute(reporter);
  done = true;
  signals.join();
  return run;
}

}  // namespace app
