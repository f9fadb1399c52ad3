/*
 * Tests FlagSet, a command-line flag parser. Flags are registered with a pointer to their
 * variable, a default and a usage text. Parse fills the variables and returns kOk, kHelp or
 * kError, writing messages and the usage listing to the stream given to SetOutput. ParseOrExit
 * turns those outcomes into process exit codes, and ParseDuration is checked on its own.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base {
namespace {

using namespace std::chrono_literals;

// Bundles a FlagSet named "run" with its four target variables and captured output. out is
// declared before fs, so it is built first and destroyed last, outliving the pointer that
// SetOutput stores.
struct RunFlags {
  std::string config;
  bool once = false;
  int64_t port = 0;
  std::chrono::nanoseconds wait{};
  std::ostringstream out;
  FlagSet fs{"run"};
  RunFlags() {
    fs.SetOutput(&out);
    fs.String(&config, "config", "/etc/quillnet/quillnet.yaml", "caminho do arquivo de config");
    fs.Bool(&once, "once", false, "roda uma passada e sai");
    // The back-quoted word in the usage becomes the value name in the listing ("-port local"), and
    // the back quotes are dropped from the printed text.
    fs.Int64(&port, "port", 0, "porta `local`");
    fs.Duration(&wait, "wait", 5s, "espera");
  }
};

TEST(Flags, ParsesForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool once;
    int64_t port;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/etc/quillnet/quillnet.yaml", false, 0, {}},
      {{"-config", "a.yaml"}, "a.yaml", false, 0, {}},
      {{"--config=b.yaml", "--once"}, "b.yaml", true, 0, {}},
      {{"-once=false", "-port", "0x10"}, "/etc/quillnet/quillnet.yaml", false, 16, {}},
      {{"-once", "x", "-port", "3"}, "/etc/quillnet/quillnet.yaml", true, 0, {"x", "-port", "3"}},
      {{"--", "-once"}, "/etc/quillnet/quillnet.yaml", false, 0, {"-once"}},
      {{"-", "-once"}, "/etc/quillnet/quillnet.yaml", false, 0, {"-", "-once"}},
      {{"-config="}, "", false, 0, {}},
  };
  // "0x10" giving 16 shows integer flags accept base prefixes. Parsing stops at the first non-flag
  // argument, so in the "-once x" case the later "-port 3" stays in Args and port keeps 0. "--"
  // ends flag parsing and is consumed, while a lone "-" also ends it but stays in Args. "-config="
  // sets an empty string rather than failing.
  for (const auto& c : cases) {
    RunFlags f;
    // Each case gets a fresh RunFlags, so values and output from one case cannot leak into the
    // next; the captured output is shown on failure.
    ASSERT_EQ(f.fs.Parse(c.args), FlagSet::Outcome::kOk) << f.out.str();
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.once, c.once);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

// Defaults equal to the zero value (false, 0) are not printed. The string default is shown quoted
// and the duration default in compact form. Each usage line starts with four spaces and a tab.
const char* kListing =
    "Usage of run:\n"
    "  -config string\n"
    "    \tcaminho do arquivo de config (default \"/etc/quillnet/quillnet.yaml\")\n"
    "  -once\n"
    "    \troda uma passada e sai\n"
    "  -port local\n"
    "    \tporta local\n"
    "  -wait duration\n"
    "    \tespera (default 5s)\n";

TEST(Flags, ErrorsPrintMessageAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-once=maybe"}, "invalid boolean value \"maybe\" for -once: parse error"},
      {{"-wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // 99999999999999999999 exceeds int64, so that case fails on range rather than syntax. A duration
  // needs a unit, so a bare "5" fails. Three dashes and an empty name are syntax errors.
  for (const auto& c : cases) {
    RunFlags f;
    EXPECT_EQ(f.fs.Parse(c.args), FlagSet::Outcome::kError);
    // On error the message line is followed by the full listing.
    EXPECT_EQ(f.out.str(), c.message + "\n" + kListing);
  }
}

TEST(Flags, HelpPrintsListing) {
  for (std::string h : {"-h", "--help", "-help"}) {
    RunFlags f;
    EXPECT_EQ(f.fs.Parse(std::vector<std::string>{h}), FlagSet::Outcome::kHelp);
    EXPECT_EQ(f.out.str(), kListing);
  }
}

TEST(Flags, ExitCodes) {
  std::vector<std::string> bad = {"-nope"}, help = {"-h"};
  // EXPECT_EXIT runs the statement in a child process: bad flags exit with 2 and help exits with
  // 0. The empty pattern accepts any stderr.
  EXPECT_EXIT(RunFlags().fs.ParseOrExit(bad), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(RunFlags().fs.ParseOrExit(help), ::testing::ExitedWithCode(0), "");
}

TEST(Flags, ShortBoolListsOnOneLineAndDurationsParse) {
  bool v = false;
  std::ostringstream out;
  FlagSet fs("x");
  fs.SetOutput(&out);
  fs.Bool(&v, "v", true, "verbose");
  fs.PrintDefaults();
  // The one-letter bool flag keeps its usage on the same line after a tab, unlike the two-line
  // entries in kListing, and its true default is printed.
  EXPECT_EQ(out.str(), "  -v\tverbose (default true)\n");
  // 1h2m3.5s = 3600 + 120 + 3.5 = 3723.5 s = 3723500 ms.
  EXPECT_EQ(*ParseDuration("1h2m3.5s"), 3723500ms);
  // A leading sign and the µs unit are accepted: -1.5µs = -1500ns.
  EXPECT_EQ(*ParseDuration("-1.5µs"), -1500ns);
  // A bare "0" needs no unit, unlike "5" for the flag, while the empty string is rejected.
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  EXPECT_FALSE(ParseDuration("1x"));
  EXPECT_FALSE(ParseDuration(""));
}

}  // namespace
}  // namespace base
