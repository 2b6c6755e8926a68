#pragma once
// The one application state of the process. Every field but token and cfgPath
// is guarded by mu, which is never held across a network call or a tunnel
// operation: callers copy what they need, release it, then call out.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/servers.h"
#include "app/config.h"
#include "service/directory.h"
#include "tunnel/tunnel.h"

namespace quorlen {

struct App : DirectoryStore {
  std::mutex mu;
  Config cfg;
  std::string cfgPath;  // written once before serving; read without mu
  std::string token;    // written once before serving; read without mu
  // The last list stored by a refresh, best first; none (written as null)
  // until one is stored, or when the registry's reply carried no list.
  std::optional<std::vector<api::ServerInfo>> servers;
  std::shared_ptr<Tunnel> tunnel;
  std::string lastErr;
  bool busy = false;
  std::string lastStop;

  // Seams set before serving and never changed: how tunnels are built, how
  // servers are measured and how a URL is opened. Production leaves them at
  // their defaults.
  TunnelDeps tunnelDeps;
  PingFunc ping;
  // Opens a URL in the user's browser; empty means openBrowser.
  std::function<void(const std::string&)> openURL;

  // Writes cfg to cfgPath. The caller holds mu.
  void saveCfgLocked();
  // Records why the last connection attempt failed.
  void setErr(const Error& err);

  // The server directory's view of the state; each takes mu itself.
  DirectorySettings settings() override;
  std::optional<api::ServerInfo> find(const std::string& id) override;
  void store(std::optional<std::vector<api::ServerInfo>> list) override;
};

// 16 random bytes as 32 lower-case hex digits: the control API's only credential.
std::string drawToken();

}  // namespace quorlen
