#pragma once
// Choosing a device's IPv4 address from its MAC address and the hosts a scan saw.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scan/scan.h"

namespace app {

// Every IP at which the hosts show the MAC (trimmed, lower-cased; "-" separators do
// not match ":"), in SortIPs order, repeats kept.
std::vector<std::string> ipsDoMAC(const std::vector<scan::Host>& hosts, const std::string& mac);
// The preferred IP when the MAC is still there, else the lowest; empty when none.
std::string findIPByMAC(const std::vector<scan::Host>& hosts, const std::string& mac,
                        const std::string& preferred);

// What refreshIPForMAC uses of the machine, replaceable in tests.
struct RefreshDeps {
  std::function<base::Result<std::vector<std::string>>()> subnets;
  std::function<base::Result<std::vector<scan::Host>>(const base::Context&, const std::string&)>
      scan;
};
RefreshDeps SystemRefreshDeps();

// A fresh scan of the subnet around the current IP (or of every subnet when the
// current IP is not an address): the first IP of the MAC that differs from the
// current one, the current one when it is the only one, or empty.
std::string refreshIPForMAC(const base::Context& stop, const std::string& mac,
                            const std::string& currentIP,
                            const RefreshDeps& deps = SystemRefreshDeps());

}  // namespace app
