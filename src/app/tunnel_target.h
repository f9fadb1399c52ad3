#pragma once
// The `tunnel` command's target: a bare port, ":port", host:port, or an
// http(s) URL, turned into one host:port text. No name resolution, no dialling.

#include <string>
#include <string_view>

#include "base/error.h"

namespace app {

base::Result<std::string> normalizeTarget(std::string_view target);

}  // namespace app
