#pragma once
// eWeLink discovery: one multicast-DNS browse for "_ewelink._tcp.local." with a
// listening window of at most 4 seconds.

#include <string>
#include <vector>

#include "base/context.h"
#include "scan/scan.h"

namespace scan {

struct EwelinkDevice {
  std::string DeviceID;  // the "id=" TXT entry
  std::string IP;
  std::string Mac;  // empty here; the reconcile pass fills it from the host list
  bool operator==(const EwelinkDevice&) const = default;
};

// Asks every host (by unicast to its port 5353) and the mDNS group, then reads
// answers until 4 s pass or ctx ends. Never fails: problems give a shorter list.
std::vector<EwelinkDevice> BrowseEwelink(const base::Context& ctx, const std::vector<Host>& hosts);

}  // namespace scan
