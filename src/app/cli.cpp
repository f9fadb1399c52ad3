/*
 * Dispatches the first command-line argument to a fixed table of commands; each gets the remaining
 * arguments and returns the exit code. A missing or unknown name ends in usage, which exits with
 * 2, and must exits with 1 on any error. Both flush standard output before writing to standard
 * error, so earlier output appears ahead of the message.
 */
#include "app/cli.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/run.h"
#include "config/config.h"
#include "logger/logger.h"
#include "quillnet/buildinfo.h"

namespace app {

namespace {

// Set before any command runs.
const std::chrono::system_clock::time_point gStart = std::chrono::system_clock::now();

struct Command {
  std::string_view name;
  int (*entry)(std::span<const std::string> args);  // returns the exit code
};

// Commands appear here once they are built.
int runSetCliente(std::span<const std::string> args) {
  // These wrappers always use the default config path and return 0, because their failures exit
  // inside must or usage.
  cmdSetCliente(args, std::cout, config::kDefaultConfigPath);
  return 0;
}
int runStatus(std::span<const std::string> args) {
  cmdStatus(args, std::cout, config::kDefaultConfigPath);
  return 0;
}
int runVersion(std::span<const std::string> args) {
  cmdVersion(args, std::cout);
  return 0;
}

const Command kCommands[] = {
    {"run", cmdRun},       {"set-cliente", runSetCliente}, {"status", runStatus},
    {"tunnel", cmdTunnel}, {"version", runVersion},
};

}  // namespace

std::chrono::system_clock::time_point processStart() {
  return gStart;
}

void usage() {
  std::cout.flush();
  std::fputs("uso: quillnet <run|set-cliente|status|tunnel|version> [args]\n", stderr);
  std::exit(2);
}

void must(std::string_view label, const base::Error& err) {
  if (!err) return;
  std::cout.flush();
  std::string line = "ERRO: " + std::string(label) + ": " + err.Message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

void cmdVersion(std::span<const std::string>, std::ostream& out) {
  out << "quillnet " << buildinfo::kVersion << '\n';
}

// The log level is set before dispatch, so every command starts at "info". Names must match
// exactly, and the first match in the table wins.
int Main(std::span<const std::string> args) {
  logger::SetLevel("info");
  if (args.empty()) usage();
  for (const Command& c : kCommands) {
    if (c.name == args[0]) {
      int code = c.entry(args.subspan(1));
      // Flushes output before the code goes back to the caller, which may exit without running
      // stream destructors.
      std::cout.flush();
      return code;
    }
  }
  usage();
}

}  // namespace app
