/*
 * Finds hosts on an IPv4 network. Scanner::Scan parses the CIDR and tries arp-scan; when it is
 * missing or prints nothing, it pings every host address from a thread pool so that the kernel's
 * neighbour table fills. It then reads `arp -a`, merges both sources by IP text and sorts the
 * addresses numerically. The output of both tools is parsed line by line into whitespace-separated
 * fields. CIDR and IP checks and a TCP reachability probe round it out.
 */
#include "scan/scan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <map>
#include <thread>

#include "platform/process.h"
#include "scan/internal/scan.h"

namespace scan {

namespace {

// Splits on runs of whitespace; a blank line gives no fields.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "a\nb\n" gives {"a", "b", ""}; the empty last line has no fields and is skipped by its callers.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The 4 bytes of an IPv4 text (dotted, or an IPv4-mapped IPv6 text).
std::optional<uint32_t> ipv4Of(const std::string& s) {
  in_addr a4;
  // Host byte order, so comparing the numbers orders addresses correctly.
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    uint32_t v;
    std::memcpy(&v, a6.s6_addr + 12, 4);
    return ntohl(v);
  }
  return std::nullopt;
}

}  // namespace

bool isMAC(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < 17; i++) {
    // '-' also counts as a separator, and mixed separators such as "aa-bb:cc-..." pass.
    char c = s[i] == '-' ? ':' : s[i];
    // Positions 2, 5, 8, 11 and 14 must be separators; all others must be hex digits.
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

void SortIPs(std::vector<std::string>& ips) {
  std::sort(ips.begin(), ips.end(), [](const std::string& a, const std::string& b) {
    auto va = ipv4Of(a), vb = ipv4Of(b);
    if (va && vb) return *va < *vb;
    if (va || vb) return va.has_value();
    return a < b;
  });
}

bool contains(const IPNet& net, const std::string& ip, std::string* canonical) {
  auto v = ipv4Of(ip);
  // Only IPv4 networks match; an IPv6 network always gives false.
  if (!v || net.ip.size() != 4 || net.mask.size() != 4) return false;
  uint32_t base = (uint32_t(net.ip[0]) << 24) | (uint32_t(net.ip[1]) << 16) |
                  (uint32_t(net.ip[2]) << 8) | net.ip[3];
  uint32_t mask = (uint32_t(net.mask[0]) << 24) | (uint32_t(net.mask[1]) << 16) |
                  (uint32_t(net.mask[2]) << 8) | net.mask[3];
  if ((*v & mask) != (base & mask)) return false;
  if (canonical) {
    *canonical = std::to_string(*v >> 24) + "." + std::to_string((*v >> 16) & 255) + "." +
                 std::to_string((*v >> 8) & 255) + "." + std::to_string(*v & 255);
  }
  return true;
}

std::optional<bool> CIDRContains(const std::string& cidr, const std::string& ip) {
  auto net = ParseCIDR(cidr);
  if (!net) return std::nullopt;
  // nullopt for bad CIDR text, as distinct from false for an address outside the network.
  return contains(*net, ip, nullptr);
}

bool IsIP(const std::string& text) {
  // in6_addr is large enough for either parse.
  in6_addr any;
  return inet_pton(AF_INET, text.c_str(), &any) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

std::vector<Host> parseArpScan(const std::string& output, const IPNet& net) {
  std::vector<Host> out;
  for (const auto& line : lines(output)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::string ip;
    // Header, footer and summary lines fail the IP or MAC check and are skipped.
    if (!contains(net, f[0], &ip) || !isMAC(f[1])) continue;
    out.push_back({ip, lower(f[1])});
  }
  return out;
}

std::optional<std::vector<Host>> arpScan(const base::Context& ctx, const std::string& cidr,
                                         const IPNet& net) {
  // A missing tool gives nullopt, which makes Scan fall back to the ping sweep.
  if (!platform::LookPath("arp-scan")) return std::nullopt;
  base::Context limited = ctx.WithTimeout(std::chrono::seconds(15));
  auto out = platform::RunCommand(limited, {"arp-scan", "-q", "-x", "-r", "2", cidr});
  limited.Cancel();
  // Exit status and failures are ignored: only what it printed counts.
  std::string text = out ? *out : std::string();
  // Empty output counts as a missing tool, so Scan falls back as well.
  if (text.empty()) return std::nullopt;
  return parseArpScan(text, net);
}

base::Error pingOnce(const base::Context& ctx, const std::string& addr,
                     std::chrono::milliseconds timeout) {
  // iputils: one echo request, waiting at most the timeout (in seconds) for it.
  char wait[32];
  // Whole seconds as "%.3g": 800 ms gives "0.8", 1500 gives "1.5" and 12345 gives "12.3".
  std::snprintf(wait, sizeof wait, "%.3g", double(timeout.count()) / 1000.0);
  // Only the error is kept; an unanswered ping shows up as an exit status, which the sweep
  // ignores.
  return platform::RunCommand(ctx, {"ping", "-c", "1", "-W", wait, "-n", addr}).error();
}

void pingSweep(const base::Context& ctx, const std::vector<std::string>& addrs, int workers,
               std::chrono::milliseconds timeout) {
  // Each index is taken by exactly one worker, so each address is pinged at most once.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  // No more threads than addresses; with no addresses, or with workers at 0 or below, none start.
  int n = std::min<int>(workers, static_cast<int>(addrs.size()));
  pool.reserve(static_cast<size_t>(n));
  for (int w = 0; w < n; w++) {
    pool.emplace_back([&] {
      for (;;) {
        size_t i = next++;
        // Once the context ends, no new addresses are taken; RunCommand ends the pings already
        // running.
        if (i >= addrs.size() || ctx.Done()) return;
        (void)pingOnce(ctx, addrs[i], timeout);
      }
    });
  }
  // All workers are joined before returning, so the reference captures stay valid.
  for (auto& t : pool) t.join();
}

std::vector<Host> parseArpA(const std::string& output, const IPNet& net) {
  std::vector<Host> out;
  for (const auto& line : lines(output)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::string ip, mac;
    bool haveIP = false, haveMAC = false;
    for (auto field : f) {
      while (!field.empty() && (field.front() == '(' || field.front() == ')')) field.erase(0, 1);
      while (!field.empty() && (field.back() == '(' || field.back() == ')')) field.pop_back();
      in6_addr any;
      bool isIP = inet_pton(AF_INET, field.c_str(), &any) == 1 ||
                  inet_pton(AF_INET6, field.c_str(), &any) == 1;
      if (isIP && !haveIP) {
        ip = field;
        haveIP = true;
      } else if (!isIP && isMAC(field) && !haveMAC) {
        mac = field;
        std::replace(mac.begin(), mac.end(), '-', ':');
        mac = lower(mac);
        haveMAC = true;
      }
    }
    std::string canonical;
    // Lines without a MAC, such as incomplete entries, are skipped, and the IP is stored in
    // canonical form.
    if (haveIP && haveMAC && contains(net, ip, &canonical)) out.push_back({canonical, mac});
  }
  return out;
}

base::Result<std::vector<Host>> readArpA(const IPNet& net) {
  // Runs under a new base::Context rather than the caller's ctx.
  auto out = platform::RunCommand(base::Context(), {"arp", "-a"});
  if (!out) return out.error();
  return parseArpA(*out, net);
}

base::Result<std::vector<Host>> Scanner::Scan(const base::Context& ctx,
                                              const std::string& cidr) const {
  auto net = ParseCIDR(cidr);
  if (!net) {
    return base::Error::Wrap("parse cidr", base::Error::New("invalid CIDR address: " + cidr));
  }
  std::map<std::string, std::string> table;
  if (auto hosts = arpScan(ctx, cidr, *net)) {
    // When an IP appears on several lines, the later line replaces the earlier one.
    for (auto& h : *hosts) table[h.IP] = h.Mac;  // a later line wins
  } else {
    // The pings only fill the neighbour table; their results are read back through `arp -a` below.
    pingSweep(ctx, expandIPv4(*net), 256, std::chrono::milliseconds(800));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // not cut short
  }
  auto arp = readArpA(*net);
  if (arp) {
    // emplace never overwrites, so arp-scan entries and the first arp line for an IP are kept.
    for (auto& h : *arp) table.emplace(h.IP, h.Mac);  // arp-scan and first lines win
  } else if (table.empty()) {
    return arp.error();
  }
  std::vector<std::string> ips;
  for (auto& [ip, mac] : table) ips.push_back(ip);
  SortIPs(ips);
  std::vector<Host> out;
  for (auto& ip : ips) out.push_back({ip, table[ip]});
  return out;
}

bool Probe(const std::string& address, std::chrono::milliseconds timeout) {
  // The last colon splits the port, so "[::1]:80" gives host "[::1]" and port "80".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // Brackets around an IPv6 literal are removed before resolving.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::asio::ip::tcp::socket sock(io);
  bool ok = false;
  resolver.async_resolve(host, port, [&](auto ec, auto endpoints) {
    if (ec) return;
    // ok becomes true only when a resolved endpoint accepts the connection.
    boost::asio::async_connect(sock, endpoints, [&](auto cec, auto) { ok = !cec; });
  });
  // The timeout covers the resolve and the connect together; for example, 500 ms includes the name
  // lookup.
  io.run_for(timeout);
  return ok;
}

}  // namespace scan
