/*
 * Covers the text helpers: Quote escaping in the %q manner the test names, compact FormatDuration
 * output, RFC 3339 formatting in the process's local zone, Unicode-aware TrimSpace, and the two
 * integer parsers with their accepted forms and error messages.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"serviço → ok", "\"serviço → ok\""},
      {"\xff", R"("\xff")"},                    // invalid UTF-8
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatDuration, CompactUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {800ms, "800ms"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {1001ms, "1.001s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // From a minute up every lower unit is printed even when zero (1m0s, 1h0m0s). The INT64_MIN case
  // shows the magnitude printed in full: 9223372036.854775808 s = 2562047 h (9223369200 s) + 47 m
  // + 16.854775808 s.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Points the C library at a POSIX TZ string. tzset is needed after setenv so local-time
// conversions see the change, and TearDown unsets TZ so later tests get the default zone back.
class TimeZone : public ::testing::Test {
 protected:
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeZone, RFC3339) {
  // 2026-12-16T09:43:19.987654Z
  auto t = std::chrono::system_clock::time_point(1797414199s + 987654us);
  Use("UTC0");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-16T09:43:19Z");
  EXPECT_EQ(FormatRFC3339Millis(t), "2026-12-16T09:43:19.987Z");  // truncated
  // POSIX TZ counts offsets west of UTC as positive. So "<-03>3" is UTC−3, turning 09:43 into
  // 06:43, and "<+0530>-5:30" is UTC+5:30, giving 15:13.
  Use("<-03>3");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-16T06:43:19-03:00");
  Use("<+0530>-5:30");
  EXPECT_EQ(FormatRFC3339Millis(t), "2026-12-16T15:13:19.987+05:30");
  // A whole-second time still gets three zero digits in the millisecond form.
  EXPECT_EQ(FormatRFC3339Millis(std::chrono::system_clock::time_point(1797414199s)),
            "2026-12-16T15:13:19.000+05:30");
}

TEST(TrimSpace, BothEnds) {
  EXPECT_EQ(TrimSpace("  10.0.0.5:80\n"), "10.0.0.5:80");
  EXPECT_EQ(TrimSpace("\n\n 77 \t\n"), "77");
  // Multi-byte Unicode space characters are trimmed like ASCII ones, while a multi-byte letter
  // such as "é" is kept intact.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // Unicode spaces
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("é"), "é");
}

TEST(ParseLeadingInt, Cases) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"42abc", 42},
      {"  -7", -7},
      {"+5", 5},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
  };
  // Leading spaces and a sign are skipped and reading stops at the first non-digit. Overflow
  // yields nullopt rather than clamping: 9223372036854775808 is INT64_MAX + 1.
  for (const auto& c : cases) EXPECT_EQ(ParseLeadingInt(c.in), c.want) << c.in;
}

TEST(ParseInt, BasesAndErrors) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  } cases[] = {
      {"10", 10, ""},
      {"-0x1F", -31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0", 0, ""},
      {"08", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"", 0, "parse error"},
      {"12a", 0, "parse error"},
      {"99999999999999999999", 0, "value out of range"},
  };
  // An empty err marks a case expected to succeed. Accepted prefixes are 0x, 0o, 0b and a bare
  // leading 0 for octal, so "08" fails. Single underscores between digits are allowed but a double
  // one is not, and overflow gets its own message distinct from "parse error".
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace base
