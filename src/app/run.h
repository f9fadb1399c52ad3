#pragma once
// The agent's main command and the pieces it assembles.

#include <span>
#include <string>

#include "config/config.h"
#include "control/client.h"
#include "logger/logger.h"

namespace app {

// Returns the exit code.
int cmdRun(std::span<const std::string> args);

// Dials a device's stored target (read anew for every stream) within 5 s.
control::DialFunc makeDialDevice(const config::Client& cfg, logger::Slogger& log);

// The debug server's access token, shared with the self tunnel.
void setDebugToken(std::string token);
std::string getDebugToken();

}  // namespace app
