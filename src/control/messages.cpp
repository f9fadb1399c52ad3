/*
 * Turns each control message struct into one JSON text line and back. Encoders build an object
 * with type and id, add the message's fields and serialize it through HTMLSafeJSON. DecodeEnvelope
 * is the strict step used to route a line: it rejects bad JSON, non-objects and ill-typed type or
 * id. The per-message decoders are lenient: unparseable input gives an empty object, and missing
 * or ill-typed fields keep the struct's values.
 */
#include "control/messages.h"

#include <boost/json.hpp>

#include "base/jsontext.h"

namespace control {

namespace json = boost::json;

namespace {

std::string text(const json::object& o) {
  return base::HTMLSafeJSON(json::serialize(o));
}

json::object head(std::string_view type, uint64_t id) {
  json::object o;
  o["type"] = type;
  o["id"] = id;
  return o;
}

// Lenient field readers: a field of the wrong kind is left as it was.
void get(const json::object& o, std::string_view key, std::string& out) {
  if (auto* v = o.if_contains(key); v && v->is_string()) out = std::string(v->get_string());
}
// Accepts integers in either JSON representation; an unsigned value above INT64_MAX leaves out
// unchanged, e.g. 9223372036854775808 is dropped.
void get(const json::object& o, std::string_view key, int64_t& out) {
  auto* v = o.if_contains(key);
  if (!v) return;
  if (v->is_int64()) out = v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->get_uint64());
}
// A negative value leaves out unchanged, e.g. an id of -1 keeps the previous id.
void get(const json::object& o, std::string_view key, uint64_t& out) {
  auto* v = o.if_contains(key);
  if (!v) return;
  if (v->is_uint64()) out = v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) out = uint64_t(v->get_int64());
}

json::object parseObject(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  // Parse errors and non-object JSON both give an empty object, so every field keeps its value.
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

}  // namespace

std::string Encode(const Hello& m) {
  auto o = head("hello", m.id);
  o["cliente_id"] = m.clienteID;
  o["mac"] = m.mac;
  o["version"] = m.version;
  // hostname is left out when empty rather than sent as an empty string.
  if (!m.hostname.empty()) o["hostname"] = m.hostname;
  return text(o);
}

std::string Encode(const Welcome& m) {
  auto o = head("welcome", m.id);
  o["session_id"] = m.sessionID;
  o["server_time"] = m.serverTime;
  return text(o);
}

std::string Encode(const Error& m) {
  auto o = head("error", m.id);
  o["code"] = m.code;
  o["msg"] = m.msg;
  return text(o);
}

std::string Encode(const RequestPort& m) {
  auto o = head("request_port", m.id);
  o["device_id"] = m.deviceID;
  o["mode"] = m.mode;
  return text(o);
}

std::string Encode(const PortAssigned& m) {
  auto o = head("port_assigned", m.id);
  o["device_id"] = m.deviceID;
  o["public_port"] = m.publicPort;
  o["public_host"] = m.publicHost;
  return text(o);
}

std::string Encode(const RequestHTTPSTunnel& m) {
  auto o = head("request_https_tunnel", m.id);
  o["device_id"] = m.deviceID;
  return text(o);
}

std::string Encode(const HTTPSTunnelAssigned& m) {
  auto o = head("https_tunnel_assigned", m.id);
  o["device_id"] = m.deviceID;
  o["public_url"] = m.publicURL;
  o["sni"] = m.sni;
  return text(o);
}

std::string Encode(const ReleasePort& m) {
  auto o = head("release_port", m.id);
  o["device_id"] = m.deviceID;
  return text(o);
}

std::string EncodePing(uint64_t id) {
  return text(head("ping", id));
}

// Built by hand rather than with head; the object keeps insertion order, so id comes before type
// in the line.
std::string EncodePong(uint64_t id) {
  json::object o;
  o["id"] = id;
  o["type"] = "pong";
  return text(o);
}

base::Result<Envelope> DecodeEnvelope(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec) return base::Error::New("json: " + ec.message());
  if (!v.is_object()) return base::Error::New("json: a control message must be an object");
  const json::object& o = v.get_object();
  Envelope env;
  // A missing or null type leaves env.type empty, which controlLoop logs as an unknown message.
  if (auto* t = o.if_contains("type"); t && !t->is_null()) {
    if (!t->is_string()) return base::Error::New("json: \"type\" is not a text");
    env.type = std::string(t->get_string());
  }
  // A missing or null id leaves 0; negative, fractional or non-numeric ids fail. Example: an id of
  // -1 is rejected, while 7 gives 7.
  if (auto* id = o.if_contains("id"); id && !id->is_null()) {
    if (id->is_uint64()) {
      env.id = id->get_uint64();
    } else if (id->is_int64() && id->get_int64() >= 0) {
      env.id = uint64_t(id->get_int64());
    } else {
      return base::Error::New("json: \"id\" is not an integer from 0 to 2^64-1");
    }
  }
  return env;
}

Hello DecodeHello(std::string_view line) {
  auto o = parseObject(line);
  Hello m;
  get(o, "id", m.id);
  get(o, "cliente_id", m.clienteID);
  get(o, "mac", m.mac);
  get(o, "version", m.version);
  get(o, "hostname", m.hostname);
  return m;
}

Welcome DecodeWelcome(std::string_view line) {
  auto o = parseObject(line);
  Welcome m;
  get(o, "id", m.id);
  get(o, "session_id", m.sessionID);
  get(o, "server_time", m.serverTime);
  return m;
}

Error DecodeError(std::string_view line) {
  auto o = parseObject(line);
  Error m;
  get(o, "id", m.id);
  get(o, "code", m.code);
  get(o, "msg", m.msg);
  return m;
}

RequestPort DecodeRequestPort(std::string_view line) {
  auto o = parseObject(line);
  RequestPort m;
  // mode is cleared first, so a line without a text mode decodes to an empty mode instead of the
  // struct's default.
  m.mode.clear();
  get(o, "id", m.id);
  get(o, "device_id", m.deviceID);
  get(o, "mode", m.mode);
  return m;
}

PortAssigned DecodePortAssigned(std::string_view line) {
  auto o = parseObject(line);
  PortAssigned m;
  get(o, "id", m.id);
  get(o, "device_id", m.deviceID);
  get(o, "public_port", m.publicPort);
  get(o, "public_host", m.publicHost);
  return m;
}

RequestHTTPSTunnel DecodeRequestHTTPSTunnel(std::string_view line) {
  auto o = parseObject(line);
  RequestHTTPSTunnel m;
  get(o, "id", m.id);
  get(o, "device_id", m.deviceID);
  return m;
}

HTTPSTunnelAssigned DecodeHTTPSTunnelAssigned(std::string_view line) {
  auto o = parseObject(line);
  HTTPSTunnelAssigned m;
  get(o, "id", m.id);
  get(o, "device_id", m.deviceID);
  get(o, "public_url", m.publicURL);
  get(o, "sni", m.sni);
  return m;
}

ReleasePort DecodeReleasePort(std::string_view line) {
  auto o = parseObject(line);
  ReleasePort m;
  get(o, "id", m.id);
  get(o, "device_id", m.deviceID);
  return m;
}

}  // namespace control
