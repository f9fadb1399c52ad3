#pragma once
// Standard base64 (RFC 4648, section 4): alphabet A-Z a-z 0-9 + /, "=" padding.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view data);
// Strict: the length is a multiple of four, padding only at the end, no white
// space or other characters, and the unused bits before padding are zero. The
// error names the offending input byte ("illegal base64 data at input byte 7").
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
