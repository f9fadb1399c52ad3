/*
 * Text helpers that work on UTF-8 bytes: DecodeRune turns bytes into code points, IsPrint and
 * IsSpace classify those code points, and AppendQuoted and TrimSpace build on these three.
 * Integers are read either strictly by ParseInt, with base prefixes, underscores and separate
 * range errors, or leniently by ParseLeadingInt. FormatDuration writes its digits from the back of
 * a fixed buffer through fmtInt and fmtFrac. Times go through strftime and the local zone offset.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <ctime>

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t lo, hi;
};

// Code points that are not printable beyond the C0/C1 controls: the Unicode
// spaces other than U+0020, format characters, surrogates, private use and
// non-characters. Sorted by lo.
constexpr std::array<Range, 33> kNonPrint = {{
    {0x00A0, 0x00A0},     {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},     {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},     {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},     {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},     {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},   {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},   {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF},
    {0xE0001, 0xE0001},   {0xE0020, 0xE007F}, {0xEFFFE, 0xEFFFF}, {0xF0000, 0xFFFFF},
    {0x100000, 0x10FFFF},
}};

// Writes exactly digits hex digits, most significant first, so v=0xAB with digits 2 gives "ab";
// bits above that width are not written.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

// Writes the decimal digits of v in front of position w (the buffer is filled
// from the back); returns the new start.
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    // Zero still needs one digit, because the loop below writes nothing for it.
    buf[--w] = '0';
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The fraction of v / 10^prec without trailing zeros (and without the point when
// it is zero), in front of w; v becomes the integer part.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come off v lowest first, and zeros are dropped until the first nonzero one. So with
  // v=1500000 and prec=6 only "5" and the point are written, and v ends as 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  return w;
}

std::string formatTime(std::chrono::system_clock::time_point t, bool millis) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor keeps the millisecond remainder non-negative for times before the epoch: -0.25 s becomes
  // second -1 plus 750 ms.
  auto secs = floor<seconds>(since);
  int ms = static_cast<int>(duration_cast<milliseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (millis) {
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
  }
  // tm_gmtoff is the offset in seconds east of UTC that localtime_r chose for this instant. For
  // example, -10800 gives "-03:00". Leftover seconds of an offset are not shown.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    long hh = off / 3600, mm = off / 60 % 60;
    out += static_cast<char>('0' + hh / 10);
    out += static_cast<char>('0' + hh % 10);
    out += ':';
    out += static_cast<char>('0' + mm / 10);
    out += static_cast<char>('0' + mm % 10);
  }
  return out;
}

char lower(char c) {
  // Setting bit 0x20 lowers ASCII capitals and leaves lowercase letters unchanged; other
  // characters change as well, so results are only ever compared against letters.
  return static_cast<char>(c | 0x20);
}

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  // saw records the last class of character seen. It is '^' at the start, '0' after a digit or
  // base prefix, '_' after an underscore and '!' after anything else. So "1_000" and "0x_ff" pass,
  // while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return Error::New("parse error");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A leading 0 followed by anything other than x, o or b means octal. So "017" is 15 and "09"
  // fails on its digit, while a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    switch (lower(s[1])) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }
  if (s.empty()) return Error::New("parse error");
  // The negative limit is one larger so that "-9223372036854775808" fits; 0 - v below then wraps
  // to the minimum int64.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool sawUnderscore = false, overflow = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      sawUnderscore = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return Error::New("parse error");
    }
    if (d >= base) return Error::New("parse error");
    // On overflow the scan goes on instead of stopping, so a later bad character still reports
    // "parse error" ahead of "value out of range".
    if (v > (limit - d) / base) {
      overflow = true;
    } else {
      v = v * base + d;
    }
  }
  // Underscore placement is checked on the original text, with sign and prefix, only after every
  // character has been accepted as a digit.
  if (sawUnderscore && !underscoreOK(s0)) return Error::New("parse error");
  if (overflow) return Error::New("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) {
    return {0xFFFD, 0};
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    return {c, 1};
  }
  size_t len;
  char32_t r, min;
  // Lead bytes C0, C1 and those above F4 never start a valid sequence and fall to the else branch.
  // min rejects overlong forms that the remaining leads allow, for example E0 80 80, which would
  // decode to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A truncated or broken sequence consumes only its lead byte, so the caller resumes at the very
  // next byte.
  if (s.size() < len) {
    return {0xFFFD, 1};
  }
  for (size_t i = 1; i < len; i++) {
    if ((b(i) & 0xC0) != 0x80) {
      return {0xFFFD, 1};
    }
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {0xFFFD, 1};
  }
  return {r, len};
}

bool IsPrint(char32_t r) {
  // C0 controls, DEL and C1 controls are never printable; everything else below U+00A0 is, which
  // keeps ASCII out of the table search.
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
    return false;
  }
  if (r < 0xA0) {
    return true;
  }
  // upper_bound finds the first range whose lo is above r, and only the range just before it can
  // contain r. For r=0x2003 that range is {0x2000, 0x200F}, so the result is false.
  auto it = std::upper_bound(kNonPrint.begin(), kNonPrint.end(), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  return it == kNonPrint.begin() || r > std::prev(it)->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // Width 1 with U+FFFD comes only from an invalid byte, because a real U+FFFD decodes with
    // width 3. That byte is written as \xHH, so the single byte FF becomes \xff.
    if (width == 1 && r == 0xFFFD) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      // Printable characters are copied as their original bytes, not re-encoded.
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating through uint64_t keeps the minimum int64 representable, as the magnitude 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below one second the unit shrinks: 1.2ms, 800µs, 15ns.
    if (u == 0) {
      return "0s";
    }
    int prec;
    buf[--w] = 's';
    // With u=1500000 the unit is ms and prec is 6, so fmtFrac writes "5" and the point and fmtInt
    // writes "1", giving "1.5ms". With u=15 the result is "15ns".
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    // Whole seconds are taken modulo 60 and the rest carried into minutes and hours, so 60 s gives
    // "1m0s" and 3723.5 s gives "1h2m3.5s". Zero minutes still print when there are hours, as in
    // "1h0m0s".
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  // The longest text, the minimum int64 with sign, hours, minutes and nine fraction digits, is 25
  // bytes and fits the 32-byte buffer.
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  return formatTime(t, false);
}

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t) {
  return formatTime(t, true);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    // An invalid byte decodes as U+FFFD, which is not a space, so trimming stops there.
    if (!IsSpace(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 character.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) i--;
    auto [r, w] = DecodeRune(s.substr(i));
    // If the decode does not end exactly at the end of s, the tail is not one valid character, and
    // trimming stops.
    if (i + w != s.size() || !IsSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::optional<int64_t> ParseLeadingInt(std::string_view s) {
  size_t i = 0;
  // Only ASCII blanks are skipped here, unlike TrimSpace.
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\v' || s[i] == '\f')) {
    i++;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  size_t start = i;
  uint64_t v = 0;
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Out-of-range input gives an empty result instead of a clamped value, so
    // "9223372036854775808" is rejected while "-9223372036854775808" is read.
    if (v > (limit - digit) / 10) {
      return std::nullopt;  // does not fit
    }
    v = v * 10 + digit;
  }
  // No digits after the optional blanks and sign, as in "+" or " x", gives an empty result.
  if (i == start) {
    return std::nullopt;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  // The last colon starts the port, so the port itself never contains a colon.
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return false;  // missing port
  size_t j = 0, k = 0;
  std::string_view h;
  // For "[::1]:80" the bracket closes at 4 and the last colon is at 5, giving host "::1" and port
  // "80". "[::1]" alone or "[::1]x:80" fails because no colon directly follows the bracket.
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return false;  // missing ']'
    if (end + 1 == hp.size()) return false;           // missing port
    if (end + 1 != i) return false;                   // too many colons or missing port
    h = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hp.substr(0, i);
    // Without brackets the host may contain no colon, so a bare "::1" is rejected.
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
  }
  // Stray brackets fail: no '[' may appear after the opening one (anywhere, without brackets), and
  // no ']' after the closing one.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  // Either output pointer may be null; on failure neither is written.
  if (host) *host = std::string(h);
  if (port) *port = std::string(hp.substr(i + 1));
  return true;
}

}  // namespace base
