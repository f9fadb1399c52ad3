#pragma once
// The process logger: one key=value line per record on standard error and in a
// ring of the 500 most recent lines.
//
//   time=2026-12-16T09:43:19.123Z level=INFO msg="serviço iniciado" addr=10.0.0.1:443
//
// Records below the process-wide level are dropped before they are formatted.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace logger {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "warn" and "error" select those levels; any other text selects INFO.
void SetLevel(std::string_view name);
Level CurrentLevel();
const char* LevelName(Level level);

// One attribute value: text, integer, boolean, number, duration, time or error.
class Value {
 public:
  Value(std::string_view s) : v_(s) {}                      // NOLINT: implicit by design
  Value(const char* s) : v_(std::string_view(s)) {}         // NOLINT
  Value(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  Value(bool b) : v_(b) {}                                  // NOLINT
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  Value(double d) : v_(d) {}                                                     // NOLINT
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(std::chrono::system_clock::time_point t) : v_(t) {}  // NOLINT
  Value(const base::Error& e) : v_(&e) {}                    // NOLINT

  void AppendTo(std::string& out) const;

 private:
  std::variant<std::string_view, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
               std::chrono::system_clock::time_point, const base::Error*>
      v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

// The levelled interface that background loops receive.
class Slogger {
 public:
  virtual ~Slogger() = default;
  virtual bool Enabled(Level level) const { return level >= CurrentLevel(); }
  virtual void Log(Level level, std::string_view msg, std::span<const Attr> attrs) = 0;

  // msg followed by alternating keys and values.
  template <class... KV>
  void Debug(std::string_view msg, const KV&... kv) {
    emit(Level::kDebug, msg, kv...);
  }
  template <class... KV>
  void Info(std::string_view msg, const KV&... kv) {
    emit(Level::kInfo, msg, kv...);
  }
  template <class... KV>
  void Warn(std::string_view msg, const KV&... kv) {
    emit(Level::kWarn, msg, kv...);
  }
  template <class... KV>
  void Error(std::string_view msg, const KV&... kv) {
    emit(Level::kError, msg, kv...);
  }

 private:
  template <class... KV>
  void emit(Level level, std::string_view msg, const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come in key, value pairs");
    if (!Enabled(level)) return;
    if constexpr (sizeof...(KV) == 0) {
      Log(level, msg, {});
    } else {
      std::vector<Attr> attrs;
      attrs.reserve(sizeof...(KV) / 2);
      pairUp(attrs, kv...);
      Log(level, msg, attrs);
    }
  }
  static void pairUp(std::vector<Attr>&) {}
  template <class K, class V, class... Rest>
  static void pairUp(std::vector<Attr>& out, const K& k, const V& v, const Rest&... rest) {
    out.push_back(Attr{std::string_view(k), Value(v)});
    pairUp(out, rest...);
  }
};

// The ring of recent lines.
class Ring {
 public:
  explicit Ring(size_t capacity);
  // A chunk of log output: trailing newlines are dropped, the rest is split at
  // every newline and each piece is appended as one line.
  void Write(std::string_view chunk);
  void Append(std::string line);
  // The last n lines, oldest first; n below 1 or above the number held means all.
  std::vector<std::string> Recent(int n) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // circular once full
  size_t start_ = 0;                // index of the oldest line
  size_t capacity_;
};

// One formatted line, newline included.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::span<const Attr> attrs);

// The key=value formatter writing each line, in one piece, to its sinks in order;
// a sink that fails (returns false) stops the line there.
class Logger : public Slogger {
 public:
  using Sink = std::function<bool(std::string_view)>;
  explicit Logger(std::vector<Sink> sinks) : sinks_(std::move(sinks)) {}
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) override;

 private:
  std::mutex mu_;
  std::vector<Sink> sinks_;
};

// The process logger: standard error, then the process ring.
Logger& Default();
Ring& ProcessRing();
std::vector<std::string> Recent(int n);
// Writes all of line to standard error; false when the write fails.
bool WriteStderr(std::string_view line);

}  // namespace logger
