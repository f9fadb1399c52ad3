#pragma once
// The `tunnel` command's target: a bare port, ":port", host:port, or an
// http(s) URL, turned into one host:port text. No name resolution, no dialling.

#include <string>
#include <string_view>

#include "base/error.h"

namespace app {

base::Result<std::string> normalizeTarget(std::string_view target);

// Splits host:port by the usual rules (IPv6 host in square brackets; the port may
// be empty and is not checked for digits). Empty on failure.
bool splitHostPort(std::string_view hostport, std::string* host, std::string* port);

}  // namespace app
