/*
 * Implements App's locked accessors and the control token draw: settings, find, store and setErr
 * each take mu only for their own copy or assignment, while saveCfgLocked relies on the caller
 * already holding it.
 */
#include "app/app.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "util/hex.h"

namespace quorlen {

void App::saveCfgLocked() { writeConfigFile(cfgPath, cfg); }

void App::setErr(const Error& err) {
  std::lock_guard lk(mu);
  lastErr = err.text();
}

DirectorySettings App::settings() {
  std::lock_guard lk(mu);
  return {cfg.Registry, cfg.Server, cfg.Region};
}

std::optional<api::ServerInfo> App::find(const std::string& id) {
  std::lock_guard lk(mu);
  if (!servers) return std::nullopt;
  for (const auto& s : *servers)
    if (s.ID == id) return s;
  return std::nullopt;
}

void App::store(std::optional<std::vector<api::ServerInfo>> list) {
  std::lock_guard lk(mu);
  servers = std::move(list);
}

// Throws instead of returning a weak token when OpenSSL reports its generator failed; the 16 bytes
// become 32 hex digits.
std::string drawToken() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random source");
  return hexEncode(b, sizeof b);
}

}  // namespace quorlen
