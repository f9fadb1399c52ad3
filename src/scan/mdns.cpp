/*
 * Discovers eWeLink devices by multicast DNS. browseEwelink binds an ephemeral UDP socket and
 * sends one PTR query with a random id to each host's port and to the group address. It then
 * collects datagrams until a 4-second window or the caller's context ends. decodeAnswer parses
 * each datagram with ldns, and walk files TXT ids, SRV targets and A addresses into BrowseTables,
 * which accumulate over all datagrams; a later record replaces an earlier one under the same key.
 * buildResult joins the tables into the device list.
 */
#include "scan/mdns.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>

#include "scan/internal/mdns.h"

namespace scan {

namespace {

// RAII for ldns objects.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
// Frees memory that ldns hands back as malloc'd buffers, such as strings and wire data.
struct CFree {
  void operator()(void* p) const { std::free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

std::string text(const ldns_rdf* rdf) {
  if (rdf == nullptr) return "";
  // Presentation text of the field; "" for null or when conversion fails.
  std::unique_ptr<char, CFree> s(ldns_rdf2str(rdf));
  return s ? std::string(s.get()) : std::string();
}

// Class IN (1) with the top bit set, which in an mDNS question asks for a unicast reply.
constexpr uint16_t kUnicastIN = 0x8001;

void walk(const ldns_rr_list* list, const std::string& sender, BrowseTables& t) {
  if (list == nullptr) return;
  for (size_t i = 0; i < ldns_rr_list_rr_count(list); i++) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    std::string owner = text(ldns_rr_owner(rr));
    switch (ldns_rr_get_type(rr)) {
      case LDNS_RR_TYPE_TXT:
        for (size_t k = 0; k < ldns_rr_rd_count(rr); k++) {
          const ldns_rdf* s = ldns_rr_rdf(rr, k);
          // A TXT string field starts with its length byte, so fields without even that byte are
          // skipped.
          if (ldns_rdf_get_type(s) != LDNS_RDF_TYPE_STR || ldns_rdf_size(s) < 1) continue;
          const uint8_t* d = ldns_rdf_data(s);
          // The length byte is clamped to the bytes present; for data {5,'i','d','=','a','b'} of
          // size 6, n = 5, the entry is "id=ab" and the id is "ab".
          size_t n = std::min<size_t>(d[0], ldns_rdf_size(s) - 1);
          std::string entry(reinterpret_cast<const char*>(d + 1), n);
          if (entry.rfind("id=", 0) != 0) continue;
          std::string id = entry.substr(3);
          // Stored by owner name even when empty; buildResult skips empty ids.
          t.idByName[owner] = id;
          // A sender that sends several ids keeps the last one seen.
          if (!sender.empty() && !id.empty()) t.idBySender[sender] = id;
        }
        break;
      case LDNS_RR_TYPE_SRV:
        // SRV fields are priority, weight, port and target; index 3 is the target host name.
        if (ldns_rr_rd_count(rr) >= 4) t.targetByName[owner] = text(ldns_rr_rdf(rr, 3));
        break;
      case LDNS_RR_TYPE_A:
        if (ldns_rr_rd_count(rr) >= 1) t.addrByName[owner] = text(ldns_rr_rdf(rr, 0));
        break;
      default:
        break;  // PTR, AAAA, NSEC and the rest
    }
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> encodeEwelinkQuery(uint16_t id) {
  Rdf name(ldns_dname_new_frm_str("_ewelink._tcp.local."));
  if (!name) return std::nullopt;
  // release() hands the name to the packet, so the Rdf no longer owns it.
  Pkt pkt(ldns_pkt_query_new(name.release(), LDNS_RR_TYPE_PTR,
                             static_cast<ldns_rr_class>(kUnicastIN), 0));
  if (!pkt) return std::nullopt;
  ldns_pkt_set_id(pkt.get(), id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK) return std::nullopt;
  // The wire buffer is freed once it has been copied into the vector.
  std::unique_ptr<uint8_t, CFree> owned(wire);
  return std::vector<uint8_t>(wire, wire + size);
}

void decodeAnswer(const uint8_t* data, size_t len, const std::string& sender, BrowseTables& t) {
  ldns_pkt* raw = nullptr;
  // A datagram that cannot be parsed leaves the tables untouched.
  if (ldns_wire2pkt(&raw, data, len) != LDNS_STATUS_OK) return;
  Pkt pkt(raw);
  walk(ldns_pkt_answer(pkt.get()), sender, t);
  walk(ldns_pkt_additional(pkt.get()), sender, t);  // the authority section is ignored
}

std::vector<EwelinkDevice> buildResult(const BrowseTables& t) {
  std::vector<EwelinkDevice> out;
  std::set<std::string> taken;
  // Direct answers come first and are ordered by sender text, so their address wins over one
  // resolved through SRV and A.
  for (const auto& [sender, id] : t.idBySender) {
    if (!id.empty() && taken.insert(id).second) out.push_back({id, sender, ""});
  }
  for (const auto& [name, id] : t.idByName) {
    if (id.empty() || taken.count(id)) continue;
    auto target = t.targetByName.find(name);
    if (target == t.targetByName.end()) continue;
    // Two steps: owner name to SRV target, then target to A record; the records may come from
    // different datagrams, since the tables are shared.
    auto addr = t.addrByName.find(target->second);
    if (addr == t.addrByName.end() || addr->second.empty()) continue;
    taken.insert(id);
    out.push_back({id, addr->second, ""});
  }
  return out;
}

std::vector<EwelinkDevice> browseEwelink(const base::Context& ctx, const std::vector<Host>& hosts,
                                         uint16_t port, const std::string& group) {
  base::Context window = ctx.WithTimeout(std::chrono::seconds(4));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The socket is bound to any address on port 0, an ephemeral port, so unicast replies come back
  // to it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
  uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  auto query = encodeEwelinkQuery(id);
  if (!query) return {};
  auto sendTo = [&](const std::string& ip) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Hosts without an IPv4 address get no query.
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return;  // not IPv4: skipped
    (void)::sendto(fd, query->data(), query->size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  };
  for (const auto& h : hosts) {
    if (!h.IP.empty()) sendTo(h.IP);
  }
  sendTo(group);

  BrowseTables tables;
  // Large enough for any UDP datagram, so recvfrom never truncates one.
  std::vector<uint8_t> buf(65535);
  while (!window.Done()) {
    auto left = *window.Deadline() - std::chrono::steady_clock::now();
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    pollfd p{fd, POLLIN, 0};
    // Short polls, so that a cancelled caller is noticed as well as the deadline.
    int r = ::poll(&p, 1, std::max(0, std::min(ms, 100)));
    // A poll or receive error ends the browse with what has been gathered so far.
    if (r < 0) break;
    if (r == 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) break;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    decodeAnswer(buf.data(), static_cast<size_t>(n), ip, tables);
  }
  window.Cancel();
  return buildResult(tables);
}

std::vector<EwelinkDevice> BrowseEwelink(const base::Context& ctx, const std::vector<Host>& hosts) {
  // The standard mDNS port and IPv4 multicast group.
  return browseEwelink(ctx, hosts, 5353, "224.0.0.251");
}

}  // namespace scan
