#pragma once
// Running outside programs: an argument list (never a shell), standard output
// captured, bound to a Context: when it ends, the whole process group is killed
// and reaped.

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform {

// Runs argv[0] (searched on PATH) with the arguments and returns its standard
// output. Errors: `exec: "<name>": <reason>` when it cannot start, "exit status N"
// for a non-zero exit, "signal: killed" when the context ended it (wrapped with
// the context's error).
base::Result<std::string> RunCommand(const base::Context& ctx,
                                     const std::vector<std::string>& argv);

// The path of an executable found on PATH, if any.
std::optional<std::string> LookPath(const std::string& file);

}  // namespace platform
