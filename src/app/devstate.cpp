/*
 * Keeps per-device files in the devices directory under the state dir, and a process-wide set of
 * device ids whose update breaker is open. Target and marker files both go through
 * writeDeviceFile, which skips the write if the directory cannot be created and ignores write
 * errors. The breaker set lives in a function-local static guarded by its mutex, so every thread
 * sees one set.
 */
#include "app/devstate.h"

#include <mutex>
#include <set>

#include "base/text.h"
#include "platform/fs.h"

namespace app {

namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

void writeDeviceFile(const config::Client& cfg, const std::string& name, std::string_view data) {
  std::string dir = devicesDir(cfg);
  // A truthy result from MkdirAll is an error; the write is skipped rather than attempted into a
  // missing directory.
  if (platform::MkdirAll(dir, kDirMode)) return;
  (void)platform::WriteFileAtomic(platform::JoinPath(dir, name), data, kFileMode);
}

struct Breaker {
  std::mutex mu;
  std::set<int64_t> open;
};

// The static is built once on first call, even with concurrent callers, under C++ rules for
// function-local statics.
Breaker& breaker() {
  static Breaker b;
  return b;
}

}  // namespace

std::string devicesDir(const config::Client& cfg) {
  return platform::JoinPath(cfg.StateDir, "devices");
}

void writeDeviceTarget(const config::Client& cfg, int64_t id, std::string_view target) {
  writeDeviceFile(cfg, std::to_string(id), target);
}

std::string readDeviceTarget(const config::Client& cfg, int64_t id) {
  auto text = platform::ReadFile(platform::JoinPath(devicesDir(cfg), std::to_string(id)));
  // A missing or unreadable file gives "", the same as a file holding only whitespace.
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

std::string caminhoTunnelMeAtendido(const config::Client& cfg, int64_t id) {
  return platform::JoinPath(devicesDir(cfg), std::to_string(id) + ".tunnel_me");
}

void marcarTunnelMeAtendido(const config::Client& cfg, int64_t id) {
  writeDeviceFile(cfg, std::to_string(id) + ".tunnel_me", "1");
}

bool jaAtendeuTunnelMe(const config::Client& cfg, int64_t id) {
  return platform::Exists(caminhoTunnelMeAtendido(cfg, id));
}

void limparTunnelMeAtendido(const config::Client& cfg, int64_t id) {
  (void)platform::Remove(caminhoTunnelMeAtendido(cfg, id));
}

void setUpdateBreaker(int64_t id, bool open) {
  Breaker& b = breaker();
  std::lock_guard lk(b.mu);
  // set and erase ignore duplicates, so opening or closing the breaker twice has no further
  // effect.
  if (open) {
    b.open.insert(id);
  } else {
    b.open.erase(id);
  }
}

bool isUpdateBreakerOpen(int64_t id) {
  Breaker& b = breaker();
  std::lock_guard lk(b.mu);
  return b.open.count(id) > 0;
}

}  // namespace app
