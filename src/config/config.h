#pragma once
// The agent's settings: one YAML file, completed by built-in defaults and
// overridden by QUILLNET_* environment variables.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace config {

inline constexpr const char* kDefaultConfigPath = "/etc/quillnet/quillnet.yaml";
inline constexpr const char* kDefaultStateDir = "/var/lib/quillnet";

// Read-only after start-up, except ClienteID, which `run` may replace from
// cliente.txt before anything else reads it.
struct Client {
  std::string ServerAddr;      // server_addr, QUILLNET_SERVER_HOST
  int64_t ClienteID = 0;       // cliente_id, QUILLNET_CLIENTE_ID
  std::string CertFile;        // cert_file
  std::string KeyFile;         // key_file
  std::string CAFile;          // ca_file
  std::string ERPBaseURL;      // erp_base_url, QUILLNET_ERP_BASE_URL
  std::string ERPToken;        // erp_token, QUILLNET_ERP_TOKEN
  std::string StateDir;        // state_dir
  std::string LogLevel;        // log_level, QUILLNET_LOG_LEVEL
  int64_t SelfTunnelPort = 0;  // self_tunnel_port
  bool DebugHTTP = false;      // debug_http
};

// Reads and decodes the file, then applyDefaults and applyEnv. Errors:
// "ler <path>: <cause>" and "parse <path>: <cause>".
base::Result<Client> LoadClient(const std::string& path);

// Decodes one YAML document into a zero record: unknown keys are ignored, a key
// given twice or a value of the wrong kind fails.
base::Result<Client> decodeYAML(const std::string& text);
void applyDefaults(Client& c);
void applyEnv(Client& c);

// The customer-id override of `run`: the leading integer of cliente.txt in the
// state directory replaces ClienteID; an unreadable or empty file, or one without
// an integer, changes nothing.
void ApplyClienteOverride(Client& c);

}  // namespace config
