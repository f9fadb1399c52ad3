/*
 * Formats each log record as one key=value line and hands it to a Logger's sinks in order under
 * that logger's mutex. The process logger sends each line to standard error and then to a bounded
 * ring of recent lines. Each text is written bare or quoted depending on its characters, and
 * numbers go through std::to_chars. The minimum level is a relaxed atomic that Slogger::Enabled
 * reads before anything is formatted.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "base/text.h"

namespace logger {

namespace {

// Read and written with relaxed ordering, since no other data is published through it.
std::atomic<Level> gLevel{Level::kInfo};

// Texts are written bare unless they are empty or hold a blank, "=", a double
// quote, a control character, or a non-printable or white-space character.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    // ASCII bytes are checked directly: c < 0x20 covers the control characters and 0x7F is DEL.
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    // A 0xFFFD result of width 1 marks an invalid UTF-8 byte, which forces quoting, while a
    // genuine U+FFFD encoded in three bytes is judged like any other character.
    auto [r, w] = base::DecodeRune(s);
    if ((r == 0xFFFD && w == 1) || base::IsSpace(r) || !base::IsPrint(r)) return true;
    s.remove_prefix(w);
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    base::AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

template <class T>
void appendNumber(std::string& out, T v) {
  // 32 bytes hold more than the longest int64, uint64 or shortest round-trip double that
  // std::to_chars writes.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void SetLevel(std::string_view name) {
  Level l = Level::kInfo;
  // Matching is exact and case-sensitive, so "DEBUG" or "Warn" select INFO.
  if (name == "debug")
    l = Level::kDebug;
  else if (name == "warn")
    l = Level::kWarn;
  else if (name == "error")
    l = Level::kError;
  gLevel.store(l, std::memory_order_relaxed);
}

Level CurrentLevel() {
  return gLevel.load(std::memory_order_relaxed);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a Level outside the four enumerators, such as static_cast<Level>(1).
  return "INFO";
}

void Value::AppendTo(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(std::string_view s) { appendText(out, s); }
    void operator()(int64_t i) { appendNumber(out, i); }
    void operator()(uint64_t u) { appendNumber(out, u); }
    void operator()(double d) { appendNumber(out, d); }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(std::chrono::nanoseconds d) { out += base::FormatDuration(d); }
    void operator()(std::chrono::system_clock::time_point t) {
      out += base::FormatRFC3339Millis(t);
    }
    // Value keeps only a pointer to the error, so the error must outlive the record; an error that
    // tests false prints <nil>.
    void operator()(const base::Error* e) { appendText(out, *e ? e->Message() : "<nil>"); }
  };
  std::visit(Visitor{out}, v_);
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::span<const Attr> attrs) {
  std::string line;
  line.reserve(64 + msg.size() + attrs.size() * 24);
  line += "time=";
  line += base::FormatRFC3339Millis(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  appendText(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    appendText(line, a.key);
    line += '=';
    a.value.AppendTo(line);
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  // Formatting happens before the lock, so concurrent callers contend only while writing; the lock
  // keeps each line whole and in the same order across sinks.
  std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, attrs);
  std::lock_guard lk(mu_);
  for (const Sink& sink : sinks_) {
    if (!sink(line)) break;  // a failed write ends the line there; the failure is dropped
  }
}

Ring::Ring(size_t capacity) : capacity_(capacity) {
  lines_.reserve(capacity);
}

void Ring::Append(std::string line) {
  std::lock_guard lk(mu_);
  // Until the ring is full, lines are pushed with start_ at 0. After that the oldest slot is
  // overwritten and start_ advances: with capacity 3 holding a,b,c and start_ 0, appending d gives
  // d,b,c with start_ 1, so b is now the oldest.
  if (lines_.size() < capacity_) {
    lines_.push_back(std::move(line));
  } else {
    lines_[start_] = std::move(line);
    start_ = (start_ + 1) % capacity_;
  }
}

void Ring::Write(std::string_view chunk) {
  while (!chunk.empty() && chunk.back() == '\n') chunk.remove_suffix(1);
  // A chunk made only of newlines adds nothing, while an interior blank line, as in "a\n\nb",
  // still adds an empty entry.
  if (chunk.empty()) return;
  for (;;) {
    auto nl = chunk.find('\n');
    Append(std::string(chunk.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
  }
}

std::vector<std::string> Ring::Recent(int n) const {
  std::lock_guard lk(mu_);
  size_t count = lines_.size();
  // Example: with 5 lines held, n=2 copies offsets 3 and 4 from the oldest line; n=0 or n=9 copies
  // all 5.
  if (n >= 1 && static_cast<size_t>(n) <= count) count = static_cast<size_t>(n);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = lines_.size() - count; i < lines_.size(); i++) {
    out.push_back(lines_[(start_ + i) % lines_.size()]);
  }
  return out;
}

bool WriteStderr(std::string_view line) {
  while (!line.empty()) {
    // write may accept fewer bytes than asked, so the loop resumes after them; EINTR retries, and
    // any other error gives up with the rest unwritten.
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Both live until the process ends (never destroyed: background threads may still
// log while the process exits).
Ring& ProcessRing() {
  static Ring* ring = new Ring(500);
  return *ring;
}

Logger& Default() {
  // The ring sink runs only after standard error accepted the whole line, and it always reports
  // success.
  static Logger* logger = new Logger({WriteStderr, [](std::string_view line) {
                                        ProcessRing().Write(line);
                                        return true;
                                      }});
  return *logger;
}

std::vector<std::string> Recent(int n) {
  return ProcessRing().Recent(n);
}

}  // namespace logger
