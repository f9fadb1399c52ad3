#pragma once
// PEM blocks ("-----BEGIN TYPE-----" ... "-----END TYPE-----") found in a text.

#include <string>
#include <string_view>
#include <vector>

namespace base {

struct PemBlock {
  std::string type;         // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;          // decoded body; empty when the body is not valid base64
  bool hasHeaders = false;  // "Name: value" lines before the body
};

// Every block in order. Text outside blocks is ignored; a block without its END
// line ends the scan.
std::vector<PemBlock> PemBlocks(std::string_view text);

}  // namespace base
