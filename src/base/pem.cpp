/*
 * Scans the text for BEGIN/END pairs whose END line repeats the BEGIN type. For each pair it drops
 * any optional header lines and all white space from the body, then base64-decodes what remains.
 */
#include "base/pem.h"

#include "base/base64.h"

namespace base {

std::vector<PemBlock> PemBlocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::vector<PemBlock> out;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    size_t typeStart = b + kBegin.size();
    size_t typeEnd = text.find(kDashes, typeStart);
    size_t eol = text.find('\n', typeStart);
    // A BEGIN with no closing dashes on the same line is not a block header, so the scan resumes
    // just past it.
    if (typeEnd == std::string_view::npos || (eol != std::string_view::npos && eol < typeEnd)) {
      pos = typeStart;
      continue;
    }
    PemBlock block;
    block.type = std::string(text.substr(typeStart, typeEnd - typeStart));
    std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);
    size_t bodyStart = typeEnd + kDashes.size();
    size_t e = text.find(endLine, bodyStart);
    // The END line must carry the same type, so a BEGIN CERTIFICATE block is closed only by END
    // CERTIFICATE.
    if (e == std::string_view::npos) break;
    std::string_view body = text.substr(bodyStart, e - bodyStart);
    pos = e + endLine.size();
    // Optional headers: "Name: value" lines ended by an empty line.
    if (auto colon = body.find(':'); colon != std::string_view::npos) {
      block.hasHeaders = true;
      auto blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\r\n\r\n");
      // Headers stay out of the base64: the body resumes at the blank line. With no blank line the
      // body becomes empty, which leaves der empty.
      body = blank == std::string_view::npos ? std::string_view() : body.substr(blank);
    }
    std::string b64;
    b64.reserve(body.size());
    for (char c : body) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
    }
    if (auto der = Base64Decode(b64)) block.der = std::move(*der);
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace base
