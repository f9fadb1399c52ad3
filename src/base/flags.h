#pragma once
// Command-line flags with the agent's documented semantics: one or two leading
// dashes, the value after "=" or as the next argument, a bare boolean flag means
// true, parsing stops at the first argument that is not a flag (or after "--"),
// -h / -help print the listing. Errors print the error and the listing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // name heads the listing: "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Each flag writes into *target, which starts at the default. A word in back
  // quotes inside the help text names the value in the listing ("a `file`").
  void String(std::string* target, std::string name, std::string def, std::string help);
  void Bool(bool* target, std::string name, bool def, std::string help);
  void Int64(int64_t* target, std::string name, int64_t def, std::string help);
  void Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                std::string help);

  // Parses args (the arguments after the command name). Errors and the listing go
  // to the output (standard error unless SetOutput says otherwise).
  Outcome Parse(std::span<const std::string> args);
  // Parse, then end the process: exit code 0 after -h/-help, 2 after an error.
  void ParseOrExit(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const;
  // Replaces the listing printed for -h and after errors.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // "Usage of <name>:" and PrintDefaults.
  void DefaultUsage() const;
  // One entry per flag, sorted by name: "  -name kind\n    \thelp (default ...)".
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string help;
    std::string kind;         // "string", "int", "duration"; empty for booleans
    std::string defaultText;  // empty when the default is the zero value
    bool isBool = false;
    std::function<Error(std::string_view)> set;
    bool seen = false;
  };
  void add(std::string name, Flag f);
  void usage() const;
  Error parseOne(std::span<const std::string>& args, bool& stop, bool& help);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
};

// Duration text such as "300ms", "-1.5h" or "2h45m" (units ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base
