#pragma once
// The operating system's network interface table, behind an interface so that
// callers can be tested with injected tables.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct InterfaceAddr {
  std::vector<uint8_t> ip;    // 4 or 16 bytes
  std::vector<uint8_t> mask;  // same length as ip
};

struct Interface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<uint8_t> hardwareAddr;  // empty when the interface has none
  std::vector<InterfaceAddr> addrs;   // unicast addresses with a mask, kernel order
  bool addrsUnreadable = false;       // reading this interface's addresses failed
};

class InterfaceTable {
 public:
  virtual ~InterfaceTable() = default;
  // Interfaces in interface-index order.
  virtual base::Result<std::vector<Interface>> Interfaces() const = 0;
};

// The live table of this machine, read anew at every call.
const InterfaceTable& SystemInterfaces();

}  // namespace platform
