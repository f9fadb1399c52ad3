#pragma once
// The session protocol's frame header: 12 bytes, big-endian.
//
//   version(1)=0 | type(1) | flags(2) | stream id(4) | length(4)
//
// Data frames are followed by `length` payload bytes; for window updates the
// length is a window increment, for pings an opaque value, for go away a code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace mux {

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace flag {
inline constexpr uint16_t kSYN = 0x0001;
inline constexpr uint16_t kACK = 0x0002;
inline constexpr uint16_t kFIN = 0x0004;
inline constexpr uint16_t kRST = 0x0008;
}  // namespace flag

namespace goaway {
inline constexpr uint32_t kNormal = 0;
inline constexpr uint32_t kProtocolError = 1;
inline constexpr uint32_t kInternalError = 2;
}  // namespace goaway

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kProtocolVersion = 0;

struct FrameHeader {
  uint8_t version = kProtocolVersion;
  uint8_t type = 0;  // raw: values above 3 are malformed
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;

  bool Has(uint16_t f) const { return (flags & f) != 0; }
  bool operator==(const FrameHeader&) const = default;
};

inline std::array<uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& h) {
  return {h.version,
          h.type,
          static_cast<uint8_t>(h.flags >> 8),
          static_cast<uint8_t>(h.flags),
          static_cast<uint8_t>(h.streamID >> 24),
          static_cast<uint8_t>(h.streamID >> 16),
          static_cast<uint8_t>(h.streamID >> 8),
          static_cast<uint8_t>(h.streamID),
          static_cast<uint8_t>(h.length >> 24),
          static_cast<uint8_t>(h.length >> 16),
          static_cast<uint8_t>(h.length >> 8),
          static_cast<uint8_t>(h.length)};
}

inline FrameHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> b) {
  FrameHeader h;
  h.version = b[0];
  h.type = b[1];
  h.flags = static_cast<uint16_t>((b[2] << 8) | b[3]);
  h.streamID = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
  h.length = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
  return h;
}

inline FrameHeader MakeHeader(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  return FrameHeader{kProtocolVersion, static_cast<uint8_t>(t), flags, id, length};
}

}  // namespace mux
