#pragma once
// The control protocol's messages: one JSON object per line on stream 1. Keys are
// written in the order the gateway expects ("type", "id", then the message's own).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace control {

using Type = std::string;

struct Envelope {
  Type type;
  uint64_t id = 0;
};

struct Hello {
  uint64_t id = 0;
  int64_t clienteID = 0;
  std::string mac, version, hostname;  // hostname is left out when empty
};
struct Welcome {
  uint64_t id = 0;
  std::string sessionID;
  int64_t serverTime = 0;
};
struct Error {
  uint64_t id = 0;
  std::string code, msg;
};
struct RequestPort {
  uint64_t id = 0;
  int64_t deviceID = 0;
  std::string mode = "tcp";
};
struct PortAssigned {
  uint64_t id = 0;
  int64_t deviceID = 0;
  int64_t publicPort = 0;
  std::string publicHost;
};
struct RequestHTTPSTunnel {
  uint64_t id = 0;
  int64_t deviceID = 0;
};
struct HTTPSTunnelAssigned {
  uint64_t id = 0;
  int64_t deviceID = 0;
  std::string publicURL, sni;
};
struct ReleasePort {
  uint64_t id = 0;
  int64_t deviceID = 0;
};

// One JSON object each, without the line end.
std::string Encode(const Hello& m);
std::string Encode(const Welcome& m);
std::string Encode(const Error& m);
std::string Encode(const RequestPort& m);
std::string Encode(const PortAssigned& m);
std::string Encode(const RequestHTTPSTunnel& m);
std::string Encode(const HTTPSTunnelAssigned& m);
std::string Encode(const ReleasePort& m);
// {"type":"ping","id":N}
std::string EncodePing(uint64_t id);
// {"id":N,"type":"pong"}
std::string EncodePong(uint64_t id);

// The envelope only: other keys are ignored, a missing "type" is empty and a
// missing "id" is 0. Not an object, a "type" that is not a text, or an "id" that
// is not an integer from 0 to 2^64-1 fail.
base::Result<Envelope> DecodeEnvelope(std::string_view line);

// Whole messages, leniently: fields that do not decode stay empty or zero.
Hello DecodeHello(std::string_view line);
Welcome DecodeWelcome(std::string_view line);
Error DecodeError(std::string_view line);
RequestPort DecodeRequestPort(std::string_view line);
PortAssigned DecodePortAssigned(std::string_view line);
RequestHTTPSTunnel DecodeRequestHTTPSTunnel(std::string_view line);
HTTPSTunnelAssigned DecodeHTTPSTunnelAssigned(std::string_view line);
ReleasePort DecodeReleasePort(std::string_view line);

}  // namespace control
