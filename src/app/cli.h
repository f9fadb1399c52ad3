#pragma once
// The command line: dispatch, the shared usage line and the fatal-error exit.

#include <chrono>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace app {

// Wall-clock time at which the process started (the update loop waits 5 minutes
// after it before its first check).
std::chrono::system_clock::time_point processStart();

// Writes the usage line to standard error and exits with code 2.
[[noreturn]] void usage();
// Returns when err is empty; otherwise writes "ERRO: <label>: <message>" to
// standard error and exits with code 1.
void must(std::string_view label, const base::Error& err);

// Runs the command named by args[0] (the arguments after the program name) and
// returns the process exit code.
int Main(std::span<const std::string> args);

void cmdVersion(std::span<const std::string> args, std::ostream& out);
void cmdSetCliente(std::span<const std::string> args, std::ostream& out,
                   const std::string& configPath);
void cmdStatus(std::span<const std::string> args, std::ostream& out, const std::string& configPath);
// Returns the exit code.
int cmdTunnel(std::span<const std::string> args);
// ~/.config/quillnet/quillnet.yaml, or the system path without a home directory.
std::string defaultDevConfigPath();

}  // namespace app
