/*
 * Tests the logger: which level names SetLevel accepts, the key=value line that FormatLine builds,
 * how a Logger passes each line to its writers, and the fixed-size Ring that keeps recent lines.
 * The level is global, so tests that change it set it back to info before they end. The last test
 * shows Default() writing each line to standard error and then to the shared ring that Recent
 * reads.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace logger {
namespace {

using namespace std::chrono_literals;

TEST(Logger, SetLevel) {
  // Only the exact lowercase names change the level; an unknown, capitalised or empty name gives
  // info.
  struct Case {
    std::string name;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"warn", Level::kWarn},    {"error", Level::kError},
               {"info", Level::kInfo},   {"warning", Level::kInfo}, {"DEBUG", Level::kInfo},
               {"", Level::kInfo}};
  for (const auto& c : cases) {
    SetLevel(c.name);
    EXPECT_EQ(CurrentLevel(), c.want) << c.name;
  }
  // Restores the global level so later tests start at info.
  SetLevel("info");
}

TEST(Logger, LineFormat) {
  // A fixed UTC zone makes both time fields render the same on any host.
  setenv("TZ", "UTC0", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(1797414199s + 5ms);
  base::Error err = base::Error::New("dial tcp 10.0.0.1:80: connection refused");
  base::Error none;
  std::vector<Attr> attrs = {
      {"addr", "10.0.0.1:443"},
      {"device", 7},
      {"ok", true},
      {"wait", 1500ms},
      {"err", err},
      {"empty", ""},
      {"q", "a\"b"},
      {"eq", "k=v"},
      {"nl", "a\nb"},
      {"at", t},
      {"u", uint64_t{18446744073709551615ull}},
      {"acc", "conexão"},
      {"bs", "C:\\dir"},
      {"nil", none},
  };
  // A value with a space, quote, equals sign or newline, or an empty one, is quoted with backslash
  // escapes; non-ASCII text and backslashes stay bare. Durations read as seconds (1500ms gives
  // 1.5s), errors print their message, and an empty error prints <nil>.
  EXPECT_EQ(FormatLine(t, Level::kWarn, "serviço encerrou", attrs),
            "time=2026-12-16T09:43:19.005Z level=WARN msg=\"serviço encerrou\" addr=10.0.0.1:443 "
            "device=7 ok=true wait=1.5s err=\"dial tcp 10.0.0.1:80: connection refused\" "
            "empty=\"\" q=\"a\\\"b\" eq=\"k=v\" nl=\"a\\nb\" at=2026-12-16T09:43:19.005Z "
            "u=18446744073709551615 acc=conexão bs=C:\\dir nil=<nil>\n");
  // Restores the host's zone for later tests.
  unsetenv("TZ");
  tzset();
}

TEST(Logger, ThresholdAndFanOut) {
  std::vector<std::string> first, second;
  bool firstFails = false;
  Logger log({[&](std::string_view l) {
                first.emplace_back(l);
                return !firstFails;
              },
              [&](std::string_view l) {
                second.emplace_back(l);
                return true;
              }});
  // With the global level at warn, Info is dropped and only the Warn line reaches the writers.
  SetLevel("warn");
  log.Info("dropped");
  log.Warn("kept", "k", 1);
  SetLevel("info");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("level=WARN msg=kept k=1\n"), std::string::npos);
  // Every writer receives the identical line.
  EXPECT_EQ(second, first);
  // A failed first write (standard error) keeps the line out of the ring.
  firstFails = true;
  Ring ring(500);
  // The first writer reports failure, so the second writer, which feeds the ring, is never called.
  Logger toRing({[](std::string_view) { return false; },
                 [&](std::string_view l) {
                   ring.Write(l);
                   return true;
                 }});
  toRing.Error("lost");
  EXPECT_TRUE(ring.Recent(0).empty());
}

TEST(Ring, KeepsLast500) {
  Ring ring(500);
  // 501 appends into a ring of 500 push out the oldest entry, "1".
  for (int i = 1; i <= 501; i++) ring.Append(std::to_string(i));
  auto all = ring.Recent(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "2");
  EXPECT_EQ(all.back(), "501");
  // Recent(n) returns the newest n, oldest first; 0, a negative n or an n above the size returns
  // everything.
  EXPECT_EQ(ring.Recent(3), (std::vector<std::string>{"499", "500", "501"}));
  EXPECT_EQ(ring.Recent(1000).size(), 500u);
  EXPECT_EQ(ring.Recent(-1).size(), 500u);
}

TEST(Ring, WriteSplitsChunks) {
  Ring ring(500);
  // A chunk of only newlines adds nothing, while an empty line between others is kept and a
  // trailing newline adds no empty entry.
  ring.Write("\n\n");
  EXPECT_TRUE(ring.Recent(0).empty());
  ring.Write("a\n\nb\n");
  EXPECT_EQ(ring.Recent(0), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Logger, DefaultWritesStderrThenRing) {
  testing::internal::CaptureStderr();
  Default().Info("hello ring", "n", 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("msg=\"hello ring\" n=1\n"), std::string::npos);
  auto recent = Recent(1);
  ASSERT_EQ(recent.size(), 1u);
  // The ring holds the line without its newline, exactly as it went to standard error.
  EXPECT_EQ(recent[0] + "\n", err);
}

}  // namespace
}  // namespace logger
