#pragma once
// Per-device state under <state_dir>/devices: the target file "<id>" holding the
// device's local host:port, and the marker "<id>.tunnel_me" remembering that a
// forced reconnect was served. Plus the in-memory update breaker.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace app {

std::string devicesDir(const config::Client& cfg);
// Writes the target (no line end, 0600) into the devices directory (created 0700
// when missing). Failures are ignored: the next pass writes again.
void writeDeviceTarget(const config::Client& cfg, int64_t id, std::string_view target);
// The stored target, trimmed; empty when the file is missing or unreadable.
std::string readDeviceTarget(const config::Client& cfg, int64_t id);

std::string caminhoTunnelMeAtendido(const config::Client& cfg, int64_t id);
void marcarTunnelMeAtendido(const config::Client& cfg, int64_t id);
bool jaAtendeuTunnelMe(const config::Client& cfg, int64_t id);
void limparTunnelMeAtendido(const config::Client& cfg, int64_t id);

// Devices whose last report to the ERP failed. Empty when the process starts.
void setUpdateBreaker(int64_t id, bool open);
bool isUpdateBreakerOpen(int64_t id);

}  // namespace app
