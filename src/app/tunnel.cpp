// quillnet tunnel: exposes one local service through the gateway as a public
// HTTPS tunnel (the default) or a raw TCP port, for a developer's machine.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <iostream>

#include "app/cli.h"
#include "app/dial.h"
#include "app/tunnel_api.h"
#include "app/tunnel_target.h"
#include "auth/auth.h"
#include "base/context_asio.h"
#include "base/flags.h"
#include "base/jsontext.h"
#include "base/text.h"
#include "base/waiter.h"
#include "config/config.h"
#include "control/client.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "quillnet/buildinfo.h"
#include "scan/local.h"

namespace app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Device number used in every tunnel request and release. The dial function ignores the number it
// is given, so every stream goes to the one target.
constexpr int64_t kTunnelDevice = 1;
constexpr auto kDialLimit = std::chrono::seconds(5);

// Also installed as the flag set's usage and printed when no target is given.
void tunnelUsage() {
  std::fputs(
      "uso: quillnet tunnel [--config PATH] [--https=BOOL] [--api-addr HOST:PORT] <target>\n"
      "exemplos:\n"
      "  quillnet tunnel 3000                          # → https://c<id>.<domínio de tunnel do "
      "gateway> (cert válido, default)\n"
      "  quillnet tunnel localhost:3000\n"
      "  quillnet tunnel 192.168.1.100:80\n"
      "  quillnet tunnel --https=false 3000            # → <host do gateway>:30xxx (TCP raw: SSH, "
      "Postgres etc.)\n"
      "  quillnet tunnel https://api.exemplo.com.br    # target HTTPS remoto (host:443)\n",
      stderr);
}

// The tunnel's facts, keys in the order the API documents them.
std::string tunnelInfo(bool https, const std::string& publicURL, const std::string& publicAddr,
                       const std::string& target, int64_t clienteID) {
  std::string url, host;
  int64_t port = 0;
  if (https) {
    url = publicURL;
    if (auto u = boost::urls::parse_uri(publicURL)) {
      std::string_view h = u->encoded_host();
      if (u->host_type() == boost::urls::host_type::ipv6) h = h.substr(1, h.size() - 2);
      host = std::string(h);
      std::string scheme(u->scheme());
      for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The port is taken only when it is written and is plain decimal. Otherwise only https
      // implies 443, and any other scheme leaves 0.
      if (auto p = base::ParseInt(u->port());
          p && !u->port().empty() && base::IsDecimalInteger(u->port())) {
        port = *p;
      } else if (scheme == "https") {
        port = 443;
      }
    }
  } else {
    url = "http://" + publicAddr;
    std::string p;
    if (base::SplitHostPort(publicAddr, &host, &p)) {
      if (auto n = base::ParseInt(p); n && base::IsDecimalInteger(p)) port = *n;
    } else {
      host.clear();
    }
  }
  boost::json::object o;
  o["public_url"] = url;
  o["public_host"] = host;
  o["public_port"] = port;
  o["target"] = target;
  o["cliente_id"] = clienteID;
  o["mode"] = https ? "https" : "tcp";
  // boost::json::object keeps insertion order, so the keys come out in the order set above. The
  // trailing newline matches the body TunnelAPI serves.
  return base::HTMLSafeJSON(boost::json::serialize(o)) + "\n";
}

// Lives on cmdTunnel's stack for the whole io.run. It is read and written only by handlers on that
// one io_context, which is why clientDone is a plain bool.
struct TunnelRun {
  bool https;
  std::string apiAddr;
  std::string target;
  int64_t clienteID;
  std::shared_ptr<control::Client> client;
  base::Context cmdCtx;     // ends on Ctrl+C or SIGTERM
  base::Context clientCtx;  // ends once the command is done with the client
  // Set by the completion handler of client->Run, which also notifies clientDoneWake.
  bool clientDone = false;
  base::Waiter* clientDoneWake = nullptr;
};

// Returns the exit code: 1 when the tunnel request fails, 0 after a stop signal. The teardown
// order is release, API, then client.
asio::awaitable<int> tunnelMain(TunnelRun& t) {
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  logger::Slogger& log = logger::Default();

  // Cancels the client's own context and waits at most 500 ms for Run to finish, re-checking the
  // flag after each wake. Index 1 means the timer won, and the client is left running.
  auto stopClient = [&]() -> asio::awaitable<void> {
    t.clientCtx.Cancel();
    asio::steady_timer limit(ex, std::chrono::milliseconds(500));
    while (!t.clientDone) {
      auto r = co_await (t.clientDoneWake->Wait(nothrow) || limit.async_wait(nothrow));
      if (r.index() == 1) break;
    }
  };

  std::string publicURL, publicAddr;
  if (t.https) {
    // Uses cmdCtx, so Ctrl+C also ends a request still in flight.
    auto r = co_await t.client->RequestHTTPSTunnel(t.cmdCtx, kTunnelDevice);
    if (!r) {
      std::string line = "ERRO: request_https_tunnel: " + r.error().Message() + "\n";
      std::fputs(line.c_str(), stderr);
      co_await stopClient();
      co_return 1;
    }
    publicURL = r->publicURL;
  } else {
    auto r = co_await t.client->RequestPort(t.cmdCtx, kTunnelDevice);
    if (!r) {
      std::string line = "ERRO: request_port: " + r.error().Message() + "\n";
      std::fputs(line.c_str(), stderr);
      co_await stopClient();
      co_return 1;
    }
    publicAddr = r->publicHost + ":" + std::to_string(r->publicPort);
  }
  std::string shown = t.https ? publicURL : publicAddr;

  // An empty --api-addr turns the API off. A bind failure only warns, and the tunnel runs without
  // the API.
  std::unique_ptr<TunnelAPI> api;
  std::string apiShown;
  if (!t.apiAddr.empty()) {
    api = std::make_unique<TunnelAPI>(
        ex, tunnelInfo(t.https, publicURL, publicAddr, t.target, t.clienteID));
    if (base::Error e = api->Listen(t.apiAddr)) {
      log.Warn("api local nao subiu (porta ocupada?)", "addr", t.apiAddr, "err", e);
      api.reset();
    } else {
      apiShown = "http://" + t.apiAddr + "/api/tunnel";
      TunnelAPI* a = api.get();
      asio::co_spawn(
          ex,
          [a, &log]() -> asio::awaitable<void> {
            if (base::Error e = co_await a->Serve())
              log.Warn("api local encerrou com erro", "err", e);
          },
          [](std::exception_ptr) {});
    }
  }

  std::string banner = "\n  ::: quillnet dev tunnel :::\n  ...........................\n";
  banner += "    público : " + shown + "\n";
  banner += "    local   : " + t.target + "\n";
  banner += "    cliente : " + std::to_string(t.clienteID) + "\n";
  if (api) banner += "    api     : " + apiShown + "\n";
  banner += "  ...........................\n    Ctrl+C pra fechar\n\n";
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);

  // Blocks until a stop signal cancels cmdCtx.
  co_await base::AsyncWait(t.cmdCtx);

  // The release goes out while the session is still up; only then does the client stop.
  if (!t.https) (void)co_await t.client->ReleasePort(kTunnelDevice);
  // Open API connections get 1 s to finish before they are closed.
  if (api) co_await api->Shutdown(std::chrono::seconds(1));
  co_await stopClient();
  std::fputs("→ tunnel fechado.\n", stdout);
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

// Falls back to the system config path when no home directory is known.
std::string defaultDevConfigPath() {
  auto home = platform::HomeDir();
  if (!home) return config::kDefaultConfigPath;
  return platform::JoinPath(platform::JoinPath(platform::JoinPath(*home, ".config"), "quillnet"),
                            "quillnet.yaml");
}

// Usage errors return 2 before the config is read. The result of tunnelMain is returned
// afterwards.
int cmdTunnel(std::span<const std::string> args) {
  std::string configPath, apiAddr;
  bool https = true;
  base::FlagSet fs("tunnel");
  fs.String(&configPath, "config", defaultDevConfigPath(),
            "yaml do dev (default: ~/.config/quillnet/quillnet.yaml)");
  fs.Bool(&https, "https", true,
          "expor via HTTPS válido (cert wildcard no server, SNI routing). Use --https=false pra "
          "TCP raw em porta high.");
  fs.String(&apiAddr, "api-addr", "0.0.0.0:4041",
            "endereço da API local (GET /api/tunnel); vazio desliga. O default escuta em todas as "
            "interfaces pra containers de desenvolvimento alcançarem pelo alias do host; use "
            "127.0.0.1:4041 se não precisar dessa ponte");
  fs.SetUsage(tunnelUsage);
  fs.ParseOrExit(args);

  const auto& rest = fs.Args();
  if (rest.empty()) {
    tunnelUsage();
    return 2;
  }
  if (rest.size() > 1) {
    std::string extra;
    // Extras are joined with spaces: "3000 4000 5000" reports "[4000 5000]".
    for (size_t i = 1; i < rest.size(); i++) extra += (i > 1 ? " " : "") + rest[i];
    std::string msg = "ERRO: só 1 target por vez (extras ignorados: [" + extra + "])\n" +
                      "pra tunelar múltiplos targets em paralelo, rode outro processo com outro "
                      "cliente_id.\n";
    std::fputs(msg.c_str(), stderr);
    return 2;
  }
  auto target = normalizeTarget(rest[0]);
  if (!target) {
    std::string msg = "ERRO: " + target.error().Message() + "\n";
    std::fputs(msg.c_str(), stderr);
    return 2;
  }

  auto cfg = config::LoadClient(configPath);
  must("load config", cfg.error());
  logger::SetLevel(cfg->LogLevel);
  auto tls = auth::ClientTLSConfig(cfg->CertFile, cfg->KeyFile, cfg->CAFile,
                                   auth::ServerNameFromAddr(cfg->ServerAddr));
  must("montar TLS", tls.error());

  asio::io_context io;
  // clientDone starts false; the waiter pointer is set just below because the waiter needs the io
  // executor.
  TunnelRun t{https,
              apiAddr,
              *target,
              cfg->ClienteID,
              nullptr,
              base::Context().WithCancel(),
              base::Context().WithCancel()};
  base::Waiter clientDoneWake(io.get_executor());
  t.clientDoneWake = &clientDoneWake;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Held in a std::function so the handler can re-arm itself by name. It captures by reference,
  // which holds because io.run returns before these locals go.
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        t.cmdCtx.Cancel();
        signals.async_wait(onSignal);  // later signals are absorbed
      };
  signals.async_wait(onSignal);

  control::ClientOptions opts;
  opts.ServerAddr = cfg->ServerAddr;
  opts.TLSConfig = *tls;
  opts.ClienteID = cfg->ClienteID;
  opts.Mac = scan::LocalMAC();
  if (auto h = platform::Hostname()) opts.Hostname = *h;
  opts.Version = buildinfo::kVersion;
  opts.Logger = &logger::Default();
  std::string dialTarget = *target;
  // Captures its own copy of the target; each stream dials it within kDialLimit.
  opts.DialDevice = [dialTarget](uint32_t) { return DialTCP(dialTarget, kDialLimit); };
  TunnelRun* tp = &t;
  // Only HTTPS re-registers on reconnect; a TCP port is requested once in tunnelMain.
  if (https) {
    // Every new session (the first included) registers the tunnel again.
    opts.OnSessionStart = [tp]() -> asio::awaitable<void> {
      auto r = co_await tp->client->RequestHTTPSTunnel(tp->cmdCtx, kTunnelDevice);
      // A failure after cmdCtx has ended is expected during shutdown and is not logged.
      if (!r && !tp->cmdCtx.Done()) {
        logger::Default().Warn("re-register https tunnel falhou", "err", r.error());
      }
    };
  }
  t.client = control::Client::NewClient(io.get_executor(), std::move(opts));
  // Runs on clientCtx, not cmdCtx, so a stop signal leaves the session up for ReleasePort until
  // stopClient cancels it.
  asio::co_spawn(io, t.client->Run(t.clientCtx), [&](std::exception_ptr, base::Error) {
    t.clientDone = true;
    clientDoneWake.Notify();
  });
  int code = 1;
  bool finished = false;
  // An exception maps to exit code 1. Stopping io here ends io.run and returns the code.
  asio::co_spawn(io, tunnelMain(t), [&](std::exception_ptr e, int c) {
    code = e ? 1 : c;
    finished = true;
    io.stop();  // tasks still running are abandoned with the process
  });
  io.run();
  (void)finished;
  return code;
}

}  // namespace app
