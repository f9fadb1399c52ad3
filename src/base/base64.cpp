/*
 * Encodes and strictly decodes standard padded base64. It works in groups of three bytes, each
 * carried as a 24-bit value that maps to four 6-bit alphabet indices. Decoding looks bytes up in a
 * 256-entry table built at compile time from the same alphabet, where -1 marks an invalid byte.
 */
#include "base/base64.h"

#include <array>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

Error illegalAt(size_t i) {
  return Error::New("illegal base64 data at input byte " + std::to_string(i));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // The output has four characters per started group of three bytes, so 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". For
  // example, "ab" encodes as "YWI=".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Each step needs four characters. A short tail is reported at the input's length, so "QQ"
    // fails at byte 2.
    if (text.size() - i < 4) {
      return illegalAt(text.size());  // the input ends inside a quantum
    }
    int8_t q[4];
    int pad = 0;
    for (size_t j = 0; j < 4; j++) {
      unsigned char c = static_cast<unsigned char>(text[i + j]);
      if (c == '=') {
        // Padding: only in the last quantum, only in its last two places, and
        // nothing but padding after it.
        if (i + 4 != text.size() || j < 2) return illegalAt(i + j);
        pad++;
        q[j] = 0;
        continue;
      }
      if (pad > 0 || kDecode[c] < 0) return illegalAt(i + j);
      q[j] = kDecode[c];
    }
    // Padding slots hold 0 so the 24-bit value is well formed, and pad decides how many of its
    // bytes are kept.
    uint32_t v = (uint32_t(q[0]) << 18) | (uint32_t(q[1]) << 12) | (uint32_t(q[2]) << 6) | q[3];
    out += static_cast<char>(v >> 16);
    if (pad == 2) {
      // With "==", only 8 of the 12 data bits are used, and the other 4 must be zero: "QQ=="
      // decodes to "A", but "QR==" fails.
      if (v & 0xFFFF) return illegalAt(i + 1);  // bits beyond the data must be zero
    } else {
      out += static_cast<char>((v >> 8) & 0xFF);
      if (pad == 1) {
        if (v & 0xFF) return illegalAt(i + 2);
      } else {
        out += static_cast<char>(v & 0xFF);
      }
    }
  }
  return out;
}

}  // namespace base
