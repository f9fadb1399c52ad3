// Feeds arbitrary datagrams to the eWeLink answer decoder: no crash, no leak, and
// the result is built from whatever it accepted.

#include <cstddef>
#include <cstdint>

#include "scan/internal/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scan::BrowseTables t;
  // The first byte decides whether the sender is known.
  if (size == 0) return 0;
  decodeAnswer(data + 1, size - 1, (data[0] & 1) ? "10.0.0.1" : "", t);
  decodeAnswer(data + 1, size - 1, "10.0.0.2", t);
  (void)scan::buildResult(t);
  return 0;
}
