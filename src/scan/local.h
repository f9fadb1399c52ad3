#pragma once
// Facts about the local machine read from the interface table at every call:
// its IPv4 address, its MAC address and the /24 networks to scan.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/netif.h"

namespace scan {

// The first IPv4 address (not loopback, not link-local) of the first interface
// that is up and not loopback; empty when there is none.
std::string LocalIP(const platform::InterfaceTable& table = platform::SystemInterfaces());
// The MAC text of the first non-loopback interface (up or down) with a hardware
// address; empty when there is none.
std::string LocalMAC(const platform::InterfaceTable& table = platform::SystemInterfaces());
// "a.b.c.0/24" for every usable IPv4 address of the active interfaces, in
// interface and address order, repeats included.
base::Result<std::vector<std::string>> Subnets(
    const platform::InterfaceTable& table = platform::SystemInterfaces());

// "00:1a:2b:3c:4d:5e": lower-case hex byte pairs joined by ":".
std::string MACText(std::span<const uint8_t> hw);

}  // namespace scan
