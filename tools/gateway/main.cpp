// quillnet-gateway: the development gateway. Agents connect with mutual TLS 1.3;
// public TCP ports and an HTTPS front door relay outside connections to them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/text.h"
#include "gateway/gateway.h"
#include "logger/logger.h"

namespace {

// Prints the message with the "ERRO:" prefix, flushes every open C stream, then leaves with status
// 1 through _Exit, so no destructors or atexit handlers run.
[[noreturn]] void fail(const std::string& msg) {
  std::string line = "ERRO: " + msg + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The flag parser sees only the arguments after the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string listen, cert, key, clientCA, publicHost, publicBind, ports, domain, httpsListen,
      httpsCert, httpsKey, logLevel;
  int64_t httpsPort = 0;
  std::chrono::nanoseconds ping{};
  base::FlagSet fs("quillnet-gateway");
  fs.String(&listen, "listen", "127.0.0.1:7443",
            "endereço de controle (TLS 1.3, mTLS) `host:porta`");
  fs.String(&cert, "cert", "", "certificado do servidor, PEM (obrigatório)");
  fs.String(&key, "key", "", "chave do servidor, PEM (obrigatório)");
  fs.String(&clientCA, "client-ca", "",
            "CA que assina os certificados dos agentes, PEM (obrigatório)");
  fs.String(&publicHost, "public-host", "127.0.0.1", "host anunciado em port_assigned");
  fs.String(&publicBind, "public-bind", "127.0.0.1", "onde escutam as portas públicas");
  fs.String(&ports, "ports", "30000-30999", "faixa de portas públicas `primeira-última`");
  fs.String(&domain, "tunnel-domain", "localhost", "domínio dos tunnels HTTPS");
  fs.String(&httpsListen, "https-listen", "127.0.0.1:8443",
            "porta HTTPS de entrada (vazio desliga)");
  fs.String(&httpsCert, "https-cert", "", "certificado (curinga do domínio) da entrada HTTPS, PEM");
  fs.String(&httpsKey, "https-key", "", "chave da entrada HTTPS, PEM");
  fs.Int64(&httpsPort, "https-port", 0, "porta anunciada nas URLs (0: a de -https-listen)");
  fs.Duration(&ping, "ping-interval", std::chrono::seconds(30), "intervalo dos pings de controle");
  fs.String(&logLevel, "log-level", "info", "debug, info, warn ou error");
  fs.ParseOrExit(args);
  logger::SetLevel(logLevel);
  logger::Slogger& log = logger::Default();

  // The control listener cannot start without the server certificate, its key and the CA that
  // checks agent certificates.
  if (cert.empty() || key.empty() || clientCA.empty()) {
    fail("-cert, -key e -client-ca são obrigatórios");
  }
  gateway::Options opts;
  opts.listen = listen;
  opts.publicHost = publicHost;
  opts.publicBind = publicBind;
  opts.tunnelDomain = domain;
  // The flag is read as nanoseconds and converted to the clock's own duration type that Options
  // expects.
  opts.pingInterval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(ping);
  // "30000-30999" gives first 30000 and last 30999. With no dash, as in "30500", the whole string
  // is parsed and used for both ends, so the range is one port.
  auto dash = ports.find('-');
  auto first = base::ParseInt(ports.substr(0, dash));
  auto last = dash == std::string::npos ? first : base::ParseInt(ports.substr(dash + 1));
  // This check keeps both ends between 1 and 65535 and in order, so the uint16_t casts below
  // cannot truncate.
  if (!first || !last || *first < 1 || *last > 65535 || *first > *last) {
    fail("faixa de portas inválida: " + ports);
  }
  opts.portFirst = static_cast<uint16_t>(*first);
  opts.portLast = static_cast<uint16_t>(*last);
  opts.httpsListen = httpsListen;

  auto tls = gateway::ServerTLS(cert, key, clientCA);
  if (!tls) fail(tls.error().Message());

  boost::asio::io_context io;
  std::shared_ptr<boost::asio::ssl::context> front;
  if (!httpsListen.empty()) {
    if (httpsCert.empty() || httpsKey.empty())
      fail("-https-cert e -https-key são obrigatórios com -https-listen");
    // The front door context accepts TLS 1.2 as well, unlike the control listener's TLS 1.3-only
    // context.
    front = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* c = front->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // The chain file may include intermediates. The last check rejects a key that does not match
    // the certificate.
    if (SSL_CTX_use_certificate_chain_file(c, httpsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, httpsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(c) != 1) {
      fail("certificado ou chave da entrada HTTPS ilegível: " + httpsCert + ", " + httpsKey);
    }
    std::string h, p;
    base::SplitHostPort(httpsListen, &h, &p);
    if (httpsPort == 0) httpsPort = base::ParseInt(p).ok() ? *base::ParseInt(p) : 8443;
  }
  // When -https-listen is empty, the flag value is kept as given, and 0 still becomes 8443.
  opts.httpsPort = static_cast<uint16_t>(httpsPort == 0 ? 8443 : httpsPort);

  auto gw = gateway::Gateway::New(io.get_executor(), opts, *tls);
  // Both listeners are bound before Start, so a bind failure exits before any serving begins.
  if (auto e = gw->Listen()) fail(e.Message());
  if (front) {
    if (auto e = gw->ListenFrontDoor(front)) fail(e.Message());
  }
  gw->Start();
  log.Info("gateway no ar", "listen", listen, "https", httpsListen, "ports", ports, "domain",
           domain);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // A non-zero code means the wait was cancelled, not signalled. Otherwise Stop shuts the gateway
  // down and io.stop makes run return.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log.Info("gateway encerrando");
    gw->Stop();
    io.stop();
  });
  io.run();
  // Flushes buffered output, then exits through _Exit without running the destructors of io and
  // the gateway.
  std::fflush(nullptr);
  std::_Exit(0);
}
