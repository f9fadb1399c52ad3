#include "app/run.h"

#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <shared_mutex>
#include <thread>

#include "app/cli.h"
#include "app/devstate.h"
#include "app/dial.h"
#include "app/service.h"
#include "auth/auth.h"
#include "base/flags.h"
#include "platform/host.h"
#include "quillnet/buildinfo.h"
#include "scan/local.h"

namespace app {

namespace asio = boost::asio;

namespace {

std::shared_mutex gTokenMu;
std::string gToken;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void setDebugToken(std::string token) {
  std::unique_lock lk(gTokenMu);
  gToken = std::move(token);
}

std::string getDebugToken() {
  std::shared_lock lk(gTokenMu);
  return gToken;
}

control::DialFunc makeDialDevice(const config::Client& cfg, logger::Slogger& log) {
  return
      [cfg, &log](uint32_t device) -> asio::awaitable<base::Result<std::unique_ptr<proxy::Conn>>> {
        // Read for every stream: a target rewritten by the reconcile pass applies at once.
        std::string target = readDeviceTarget(cfg, device);
        if (target.empty()) {
          co_return base::Error::New("device " + std::to_string(device) + " sem target conhecido");
        }
        log.Debug("dial local", "device", device, "target", target);
        co_return co_await DialTCP(target, std::chrono::seconds(5));
      };
}

int cmdRun(std::span<const std::string> args) {
  std::string configPath;
  bool once = false;
  base::FlagSet fs("run");
  fs.String(&configPath, "config", config::kDefaultConfigPath,
            "caminho do arquivo de configuração");
  fs.Bool(&once, "once", false, "roda 1 ciclo e sai (debug)");
  fs.ParseOrExit(args);

  auto cfg = config::LoadClient(configPath);
  must("load config", cfg.error());
  logger::SetLevel(cfg->LogLevel);
  logger::Slogger& log = logger::Default();
  config::ApplyClienteOverride(*cfg);
  auto tls = auth::ClientTLSConfig(cfg->CertFile, cfg->KeyFile, cfg->CAFile,
                                   auth::ServerNameFromAddr(cfg->ServerAddr));
  must("montar TLS", tls.error());
  std::string hostname;
  if (auto h = platform::Hostname()) hostname = *h;
  std::string mac = scan::LocalMAC();

  // Stop signals are taken by a thread of ours with sigtimedwait: block them in
  // this thread before any other thread exists, so every thread inherits that.
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  asio::io_context io;
  control::ClientOptions opts;
  opts.ServerAddr = cfg->ServerAddr;
  opts.TLSConfig = *tls;
  opts.ClienteID = cfg->ClienteID;
  opts.Mac = mac;
  opts.Hostname = hostname;
  opts.Version = buildinfo::kVersion;
  opts.Logger = &log;
  opts.DialDevice = makeDialDevice(*cfg, log);
  // OnSessionStart (the self tunnel's reset) joins with the self tunnel.
  auto client = control::Client::NewClient(io.get_executor(), std::move(opts));

  // The serve function. Background tasks (debug server, reconcile loop, update
  // loop) join here as they are built; `once` then limits the reconcile loop.
  (void)once;
  ServeFunc serve = [&io, client](base::Context ctx) -> base::Error {
    base::Error result;
    asio::co_spawn(io, client->Run(ctx), [&](std::exception_ptr e, base::Error err) {
      result = e ? base::Error::New("control client: exceção") : err;
      io.stop();  // relays still running are abandoned with the process
    });
    io.restart();
    io.run();
    return result;
  };

  ServiceRun svc = runAsWindowsService(serve);
  if (svc.asService) {
    if (svc.err) {
      log.Error("serviço encerrou", "err", svc.err);
      return 1;
    }
    // systemd learns the service's exit code from the process's.
    return static_cast<int>(svc.exitCode);
  }

  // Console: the first stop signal cancels; later ones are absorbed until serve returns.
  base::Context ctx = base::Context().WithCancel();
  std::atomic<bool> served{false};
  std::thread watcher([&] {
    while (!served) {
      timespec tick{0, 100 * 1000 * 1000};
      if (::sigtimedwait(&signals, nullptr, &tick) > 0) ctx.Cancel();
    }
  });
  base::Error err = serve(ctx);
  served = true;
  watcher.join();
  if (err && !ctx.Done()) {
    log.Error("client encerrou", "err", err);
    return 1;
  }
  return 0;
}

}  // namespace app
