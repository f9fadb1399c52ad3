// The operator's commands: set-cliente and status.

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "app/cli.h"
#include "app/devstate.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/fs.h"

namespace app {

// Exits with 2 when no ID is given; only args[0] is used. The state directory is created 0700 and
// the file is written atomically with mode 0600 and a trailing newline.
void cmdSetCliente(std::span<const std::string> args, std::ostream& out,
                   const std::string& configPath) {
  if (args.empty()) {
    std::fputs("uso: quillnet set-cliente <ID>\n", stderr);
    std::exit(2);
  }
  auto cfg = config::LoadClient(configPath);
  must("load config", cfg.error());
  must("mkdir", platform::MkdirAll(cfg->StateDir, 0700));
  // Stored as given: `run` reads the leading integer and ignores anything else.
  must("write", platform::WriteFileAtomic(platform::JoinPath(cfg->StateDir, "cliente.txt"),
                                          args[0] + "\n", 0600));
  out << "cliente_id setado: " << args[0] << '\n';
}

// Prints the configured server and cliente_id, then one line per entry in the devices directory
// with that file's trimmed content.
void cmdStatus(std::span<const std::string>, std::ostream& out, const std::string& configPath) {
  auto cfg = config::LoadClient(configPath);
  must("load config", cfg.error());
  out << "server:     " << cfg->ServerAddr << '\n';
  out << "cliente_id: " << cfg->ClienteID << '\n';
  std::string dir = devicesDir(*cfg);
  // A missing or unreadable directory lists as empty.
  std::vector<std::string> names;
  if (auto listed = platform::ReadDirNames(dir)) names = std::move(*listed);
  out << "devices ativos: " << names.size() << '\n';
  for (const auto& name : names) {
    auto text = platform::ReadFile(platform::JoinPath(dir, name));
    // A file that cannot be read prints an empty target instead of failing the command.
    std::string_view target = text ? base::TrimSpace(*text) : std::string_view();
    out << "  " << name << " → " << target << '\n';
  }
}

}  // namespace app
