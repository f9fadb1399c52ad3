#pragma once
// Facts about this machine and user.

#include <string>

#include "base/error.h"

namespace platform {

base::Result<std::string> Hostname();
// $HOME, or the home directory of the current user.
base::Result<std::string> HomeDir();

}  // namespace platform
