/*
 * Turns a tunnel target into one host:port text without resolving or dialling anything. Text
 * without "://" is read as a bare port, ":port" or host:port, and a missing host becomes the IPv4
 * loopback. Any other text is parsed as a URI, and its scheme supplies the default port. Every
 * error quotes the input.
 */
#include "app/tunnel_target.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/text.h"

namespace app {

using base::Error;
using base::Quote;

base::Result<std::string> normalizeTarget(std::string_view target) {
  if (target.find("://") == std::string_view::npos) {
    if (base::IsDecimalInteger(target)) return "127.0.0.1:" + std::string(target);
    if (!target.empty() && target[0] == ':') {
      if (base::IsDecimalInteger(target.substr(1))) return "127.0.0.1" + std::string(target);
      return Error::New("porta inválida em " + Quote(target));
    }
    // Any other text passes through unchanged when SplitHostPort accepts it.
    if (base::SplitHostPort(target, nullptr, nullptr)) return std::string(target);
    return Error::New("target " + Quote(target) +
                      " precisa ser <porta>, :<porta>, <host>:<porta> ou http(s)://<host>[:porta]");
  }

  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) {
    return Error::Wrap("URL inválida " + Quote(target), Error::New(parsed.error().message()));
  }
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string host;
  if (u.host_type() == boost::urls::host_type::ipv6 ||
      u.host_type() == boost::urls::host_type::ipvfuture) {
    std::string_view h = u.encoded_host();  // "[...]" as written
    // The brackets are stripped so an IPv6 host is checked like any other; they are added back
    // when the result is built.
    host = std::string(h.substr(1, h.size() - 2));
  } else {
    host = u.host_address();
  }
  if (host.empty()) return Error::New("URL sem host: " + Quote(target));
  std::string port(u.port());
  if (port.empty()) {
    if (scheme == "http") {
      port = "80";
    } else if (scheme == "https") {
      port = "443";
    } else {
      return Error::New("scheme " + Quote(scheme) +
                        " não suportado (use http:// ou https://, ou passe host:porta direto)");
    }
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace app
