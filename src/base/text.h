#pragma once
// Text helpers shared by every module: Go-compatible quoting (%q), compact
// durations, RFC 3339 times, trimming and lenient integer reading.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Double-quoted text with backslash escapes, as %q prints it: \" \\ \a \b \f \n
// \r \t \v, \xHH for other control bytes and invalid UTF-8, \uHHHH / \UHHHHHHHH
// for non-printable characters; printable UTF-8 stays as it is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// True when a character (Unicode code point) is printable: letters, marks,
// numbers, punctuation, symbols and the ASCII blank. Unassigned code points count
// as printable.
bool IsPrint(char32_t r);
// Unicode white space.
bool IsSpace(char32_t r);
// Decodes one UTF-8 character at s[0]; returns the code point and its length, or
// U+FFFD and length 1 for an invalid sequence (length 0 for empty input).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Compact duration text: "0s", "800ms", "1.5s", "15s", "1m0s", "1h2m3.5s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in the local zone ("Z" when the offset is zero), with whole seconds or
// with exactly three fractional digits (truncated, not rounded).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t);

// White space removed from both ends (ASCII white space and the Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// Reads a decimal integer at the start of s: optional leading blanks, optional
// sign, at least one digit; text after the digits is ignored. Empty when no
// integer can be read or it does not fit in 64 bits.
std::optional<int64_t> ParseLeadingInt(std::string_view s);

// An integer with an optional sign and an optional base prefix (0x, 0o, 0b, or a
// leading 0 for octal); underscores may separate digits. Errors: "parse error",
// "value out of range".
Result<int64_t> ParseInt(std::string_view s);

// True when s is an optional sign followed by one or more decimal digits.
bool IsDecimalInteger(std::string_view s);

// Splits host:port by the usual rules: an IPv6 host in square brackets, exactly
// one colon otherwise; the port may be empty and is not checked for digits. False
// when the text has no such form.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

}  // namespace base
