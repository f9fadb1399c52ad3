/*
 * Builds a Client from a YAML file. The text is parsed by yaml-cpp, and each top-level key is
 * looked up in a table of decoders that each write one field. Errors come back as "yaml: line N:
 * ..." texts. LoadClient then fills empty fields with defaults and lets non-empty QUILLNET_
 * environment variables replace values. ApplyClienteOverride is a separate step that reads
 * cliente.txt from StateDir, so it belongs after LoadClient has settled that directory.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "base/text.h"
#include "platform/fs.h"
#include "quillnet/buildinfo.h"

namespace config {

using base::Error;

namespace {

Error yamlError(const YAML::Mark& mark, const std::string& what) {
  // yaml-cpp marks count lines from zero, hence the +1.
  return Error::New("yaml: line " + std::to_string(mark.line + 1) + ": " + what);
}

// The YAML kind of a node, as the error texts name it.
std::string kindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      break;
  }
  if (n.Tag() == "!") return "!!str";  // quoted or block scalar: always a text
  const std::string& v = n.Scalar();
  // A scalar that ParseInt accepts is named !!int, so a plain 5 read into a bool is reported as an
  // !!int that cannot be unmarshalled into bool.
  if (base::ParseInt(v)) return "!!int";
  if (v == "true" || v == "false" || v == "True" || v == "False" || v == "TRUE" || v == "FALSE") {
    return "!!bool";
  }
  return "!!str";
}

Error cannotUnmarshal(const YAML::Node& n, const char* into) {
  std::string what = "cannot unmarshal " + kindOf(n);
  if (n.IsScalar()) what += " `" + n.Scalar() + "`";
  return yamlError(n.Mark(), what + " into " + into);
}

// A plain scalar (not quoted, no explicit tag other than !!int/!!bool).
bool isPlain(const YAML::Node& n, const char* tag) {
  // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!", so a quoted 5 fails decodeInt
  // and is reported as !!str into int64.
  return n.Tag() == "?" || n.Tag() == tag;
}

Error decodeText(const YAML::Node& n, std::string& out) {
  // A null value, such as a key with nothing after it, leaves the field as it was. Numbers and
  // booleans are accepted here as their text.
  if (n.IsNull()) return Error();
  if (!n.IsScalar()) return cannotUnmarshal(n, "string");
  out = n.Scalar();
  return Error();
}

Error decodeInt(const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) return Error();
  if (!n.IsScalar() || !isPlain(n, "tag:yaml.org,2002:int")) return cannotUnmarshal(n, "int64");
  auto v = base::ParseInt(n.Scalar());
  // Bad syntax and out-of-range values both end in the same cannotUnmarshal error.
  if (!v) return cannotUnmarshal(n, "int64");
  out = *v;
  return Error();
}

Error decodeBool(const YAML::Node& n, bool& out) {
  if (n.IsNull()) return Error();
  if (!n.IsScalar() || !isPlain(n, "tag:yaml.org,2002:bool")) return cannotUnmarshal(n, "bool");
  // The YAML booleans plus the older word forms operators still write.
  static const std::map<std::string, bool, std::less<>> words = {
      {"true", true}, {"True", true},   {"TRUE", true},   {"y", true},      {"Y", true},
      {"yes", true},  {"Yes", true},    {"YES", true},    {"on", true},     {"On", true},
      {"ON", true},   {"false", false}, {"False", false}, {"FALSE", false}, {"n", false},
      {"N", false},   {"no", false},    {"No", false},    {"NO", false},    {"off", false},
      {"Off", false}, {"OFF", false},
  };
  // Anything outside the word table, including 1 and 0, is an error.
  auto it = words.find(n.Scalar());
  if (it == words.end()) return cannotUnmarshal(n, "bool");
  out = it->second;
  return Error();
}

using Decoder = std::function<Error(const YAML::Node&, Client&)>;

const std::map<std::string, Decoder, std::less<>>& fields() {
  // The table is built once, on first use; each entry writes only its own field of the Client
  // passed in.
  static const std::map<std::string, Decoder, std::less<>> table = {
      {"server_addr", [](auto& n, Client& c) { return decodeText(n, c.ServerAddr); }},
      {"cliente_id", [](auto& n, Client& c) { return decodeInt(n, c.ClienteID); }},
      {"cert_file", [](auto& n, Client& c) { return decodeText(n, c.CertFile); }},
      {"key_file", [](auto& n, Client& c) { return decodeText(n, c.KeyFile); }},
      {"ca_file", [](auto& n, Client& c) { return decodeText(n, c.CAFile); }},
      {"erp_base_url", [](auto& n, Client& c) { return decodeText(n, c.ERPBaseURL); }},
      {"erp_token", [](auto& n, Client& c) { return decodeText(n, c.ERPToken); }},
      {"state_dir", [](auto& n, Client& c) { return decodeText(n, c.StateDir); }},
      {"log_level", [](auto& n, Client& c) { return decodeText(n, c.LogLevel); }},
      {"self_tunnel_port", [](auto& n, Client& c) { return decodeInt(n, c.SelfTunnelPort); }},
      {"debug_http", [](auto& n, Client& c) { return decodeBool(n, c.DebugHTTP); }},
  };
  return table;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

base::Result<Client> decodeYAML(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return yamlError(e.mark, e.msg);
  }
  Client c;
  // An empty document yields a Client with every field at its initial value; defaults are added
  // later by LoadClient.
  if (root.IsNull()) return c;  // an empty document
  if (!root.IsMap()) return cannotUnmarshal(root, "config.Client");
  // Duplicates are checked for every scalar key, known or not, before the table lookup. A second
  // state_dir key fails and names the line of the first one.
  std::map<std::string, YAML::Mark, std::less<>> seen;
  for (const auto& kv : root) {
    const YAML::Node& key = kv.first;
    // Non-scalar keys are skipped without error.
    if (!key.IsScalar()) continue;
    const std::string& name = key.Scalar();
    if (auto [it, fresh] = seen.emplace(name, key.Mark()); !fresh) {
      return yamlError(key.Mark(), "mapping key " + base::Quote(name) +
                                       " already defined at line " +
                                       std::to_string(it->second.line + 1));
    }
    auto f = fields().find(name);
    if (f == fields().end()) continue;  // keys we do not know are ignored
    // The first failing field stops decoding, and the partly filled Client is discarded.
    if (Error e = f->second(kv.second, c)) return e;
  }
  return c;
}

void applyDefaults(Client& c) {
  // Only empty fields are filled, so values given in the file are kept.
  if (c.StateDir.empty()) c.StateDir = kDefaultStateDir;
  if (c.LogLevel.empty()) c.LogLevel = "info";
  if (c.ERPBaseURL.empty()) c.ERPBaseURL = buildinfo::kERPBaseURL;
}

void applyEnv(Client& c) {
  // Only non-empty variables apply, so an empty variable never clears a field. Because this runs
  // after applyDefaults, it also replaces defaults.
  if (auto v = env("QUILLNET_SERVER_HOST"); !v.empty()) c.ServerAddr = v;
  if (auto v = env("QUILLNET_CLIENTE_ID"); !v.empty()) {
    // The id is read leniently: "42x" sets 42, and text with no leading integer leaves the field
    // unchanged without any error.
    if (auto id = base::ParseLeadingInt(v)) c.ClienteID = *id;
  }
  if (auto v = env("QUILLNET_ERP_BASE_URL"); !v.empty()) c.ERPBaseURL = v;
  if (auto v = env("QUILLNET_ERP_TOKEN"); !v.empty()) c.ERPToken = v;
  if (auto v = env("QUILLNET_LOG_LEVEL"); !v.empty()) c.LogLevel = v;
}

base::Result<Client> LoadClient(const std::string& path) {
  auto text = platform::ReadFile(path);
  // Read and parse failures are wrapped with the path. Defaults go in before the environment, so a
  // set variable wins over both the file and the defaults.
  if (!text) return Error::Wrap("ler " + path, text.error());
  auto c = decodeYAML(*text);
  if (!c) return Error::Wrap("parse " + path, c.error());
  applyDefaults(*c);
  applyEnv(*c);
  return c;
}

void ApplyClienteOverride(Client& c) {
  auto text = platform::ReadFile(platform::JoinPath(c.StateDir, "cliente.txt"));
  // A missing or unreadable file is not an error and leaves ClienteID unchanged.
  if (!text) return;
  // White space at both ends, such as a final newline, is trimmed before the lenient integer read.
  // A readable number here replaces the value from YAML or the environment.
  if (auto id = base::ParseLeadingInt(base::TrimSpace(*text))) c.ClienteID = *id;
}

}  // namespace config
