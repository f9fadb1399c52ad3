/*
 * Parses command-line flags written with one or two dashes, and duration texts such as "1h30m".
 * Each typed registration stores its default in the caller's variable at once. It also records a
 * Flag whose setter closure writes through that pointer, so the variable must outlive parsing.
 * Parse consumes arguments one at a time through parseOne, up to the first positional argument or
 * "--", and keeps the remainder in rest_. Errors and help both print through Output() followed by
 * the usage text, and ParseOrExit maps them to exit codes.
 */
#include "base/flags.h"

#include <cstdlib>
#include <iostream>

#include "base/text.h"

namespace base {

namespace {

const Error& parseError() {
  static const Error e = Error::New("parse error");
  return e;
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return parseError();
}

}  // namespace

// Reads a series of number-and-unit pairs and sums them in unsigned nanoseconds, capped at 2^63.
// For example, "1.5h" reads integer 1 and fraction 5 with scale 10, giving 3600e9 + 5 * (3600e9 /
// 10) = 5400e9 ns.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s0) {
  using std::chrono::nanoseconds;
  const Error bad = Error::New("time: invalid duration " + Quote(s0));
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a plain "0", optionally signed, may omit the unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return bad;
  const uint64_t maxNs = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad;
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // This bound keeps v * 10 + 9 within 2^63 before the multiply.
      if (v > (maxNs - 9) / 10) return bad;  // overflow
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      pre = true;
    }
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        // Digits beyond this precision are still consumed but ignored, so a very long fraction
        // cannot overflow frac.
        if (frac < (uint64_t{1} << 59)) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        post = true;
      }
    }
    // A lone "." has no digits before or after it and is rejected.
    if (!pre && !post) return bad;
    // Unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60000000000ULL;
    else if (unit == "h")
      mult = 3600000000000ULL;
    else if (unit.empty())
      return Error::New("time: missing unit in duration " + Quote(s0));
    else
      return Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(s0));
    if (v > maxNs / mult) return bad;
    v *= mult;
    if (frac > 0) {
      // The fraction is scaled in double: "0.25s" adds 25 * (1e9 / 100) = 250000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > maxNs) return bad;
    }
    total += v;
    if (total > maxNs) return bad;
    s.remove_prefix(u);
  }
  // A negative total may reach 2^63, which 0 - total turns into the int64 minimum; a positive
  // total must fit in int64.
  if (!neg && total > maxNs - 1) return bad;
  return nanoseconds(neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total));
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::ostream& FlagSet::Output() const {
  return out_ ? *out_ : std::cerr;
}

void FlagSet::add(std::string name, Flag f) {
  // A back-quoted word in the help text names the value kind in the listing.
  auto open = f.help.find('`');
  if (open != std::string::npos) {
    auto close = f.help.find('`', open + 1);
    if (close != std::string::npos) {
      f.kind = f.help.substr(open + 1, close - open - 1);
      f.help.erase(close, 1);
      f.help.erase(open, 1);
    }
  }
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  // A default is shown only when it is non-empty, and string defaults are shown quoted.
  Flag f{std::move(help), "string", def.empty() ? "" : Quote(def), false, nullptr};
  f.set = [target](std::string_view v) {
    target->assign(v);
    return Error();
  };
  add(std::move(name), std::move(f));
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  // The empty kind shows no value placeholder, and isBool stops parseOne from consuming the next
  // argument.
  Flag f{std::move(help), "", def ? "true" : "", true, nullptr};
  f.set = [target](std::string_view v) {
    auto r = parseBool(v);
    if (!r) return r.error();
    *target = *r;
    return Error();
  };
  add(std::move(name), std::move(f));
}

void FlagSet::Int64(int64_t* target, std::string name, int64_t def, std::string help) {
  *target = def;
  Flag f{std::move(help), "int", def == 0 ? "" : std::to_string(def), false, nullptr};
  f.set = [target](std::string_view v) {
    auto r = ParseInt(v);
    if (!r) return r.error();
    *target = *r;
    return Error();
  };
  add(std::move(name), std::move(f));
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                       std::chrono::nanoseconds def, std::string help) {
  *target = def;
  Flag f{std::move(help), "duration", def.count() == 0 ? "" : FormatDuration(def), false, nullptr};
  f.set = [target](std::string_view v) {
    auto r = ParseDuration(v);
    // Any parse failure becomes the generic "parse error", which parseOne then wraps with the
    // value and the flag name.
    if (!r) return parseError();
    *target = *r;
    return Error();
  };
  add(std::move(name), std::move(f));
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.seen;
}

void FlagSet::PrintDefaults() const {
  std::ostream& out = Output();
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.kind.empty()) line += " " + f.kind;
    // A one-letter boolean flag fits on the same line as its help.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.help) {
      line += c;
      // Continuation lines of multi-line help get the same indent.
      if (c == '\n') line += "    \t";
    }
    if (!f.defaultText.empty()) line += " (default " + f.defaultText + ")";
    out << line << '\n';
  }
}

void FlagSet::DefaultUsage() const {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
  } else {
    DefaultUsage();
  }
}

Error FlagSet::parseOne(std::span<const std::string>& args, bool& stop, bool& help) {
  const std::string& s = args[0];
  // A lone "-", or any argument not starting with '-', is positional. It stops flag parsing
  // without being consumed.
  if (s.size() < 2 || s[0] != '-') {
    stop = true;
    return Error();
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      // The "--" itself is consumed, so rest_ starts after it.
      args = args.subspan(1);
      stop = true;
      return Error();
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  // Rejects forms such as "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error::New("bad flag syntax: " + s);
  }
  args = args.subspan(1);
  bool hasValue = false;
  std::string_view value;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // "help" and "h" are handled only when no flag of that name is defined; they make Parse print
    // the usage and return kHelp.
    if (name == "help" || name == "h") {
      help = true;
      return Error();
    }
    return Error::New("flag provided but not defined: -" + std::string(name));
  }
  Flag& f = it->second;
  // A boolean flag takes a value only as "-v=false". A separate next argument is never consumed,
  // so in "-v false", "false" stays positional.
  if (f.isBool) {
    if (hasValue) {
      if (Error e = f.set(value)) {
        return Error::New("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                          ": " + e.Message());
      }
    } else {
      f.set("true");
    }
  } else {
    // Other flags take "-n=5", or else the next argument even when it starts with '-', so "-name
    // -x" sets name to "-x".
    if (!hasValue && !args.empty()) {
      value = args[0];
      args = args.subspan(1);
      hasValue = true;
    }
    if (!hasValue) {
      return Error::New("flag needs an argument: -" + std::string(name));
    }
    if (Error e = f.set(value)) {
      return Error::New("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                        e.Message());
    }
  }
  // seen is set only after a successful set, and IsSet reports this flag.
  f.seen = true;
  return Error();
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  while (!args.empty()) {
    bool stop = false, help = false;
    Error err = parseOne(args, stop, help);
    if (help) {
      usage();
      return Outcome::kHelp;
    }
    if (err) {
      Output() << err.Message() << '\n';
      usage();
      return Outcome::kError;
    }
    // On stop, args begins at the first positional argument, or just after "--".
    if (stop) break;
  }
  rest_.assign(args.begin(), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseOrExit(std::span<const std::string> args) {
  switch (Parse(args)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      // After flushing the output stream, help exits with status 0 and a parse error exits with
      // status 2.
      Output().flush();
      std::exit(0);
    case Outcome::kError:
      Output().flush();
      std::exit(2);
  }
}

}  // namespace base
