/*
 * Runs the lifecycle of the one connection on App. connect reserves the slot by setting busy under
 * mu, resolves a server from the share code or the directory's choice, builds the tunnel with mu
 * released, then attaches it and saves the nickname. disconnect detaches the tunnel before
 * stopping it, and the three directory wrappers pass App as its DirectoryStore with its ping seam.
 */
#include "app/connection.h"

#include "util/quote.h"

namespace quorlen {

namespace {
const char* const kAlreadyConnected = "already connected or connecting";
}

bool stopped(const std::shared_ptr<Tunnel>& t) { return t->Stopped().first; }

Result<std::optional<std::vector<api::ServerInfo>>> refreshServers(App& app) {
  return quorlen::refreshServers(static_cast<DirectoryStore&>(app), app.ping);
}

std::optional<api::ServerInfo> serverByID(App& app, const std::string& id) {
  return quorlen::serverByID(static_cast<DirectoryStore&>(app), id, app.ping);
}

Result<api::ServerInfo> chosenServer(App& app) {
  return quorlen::chosenServer(static_cast<DirectoryStore&>(app), app.ping);
}

Error connect(App& app, const std::string& code, const std::string& nickname) {
  {
    std::lock_guard lk(app.mu);
    // A tunnel that has ended by itself does not block a new attempt; busy covers the window
    // before the new tunnel is attached.
    if (app.busy || (app.tunnel && !stopped(app.tunnel))) return Error::New(kAlreadyConnected);
    app.busy = true;
    app.lastErr.clear();
    app.lastStop.clear();
  }
  // Every way out clears busy last, after the results are in place.
  struct ClearBusy {
    App& app;
    ~ClearBusy() {
      std::lock_guard lk(app.mu);
      app.busy = false;
    }
  } clearBusy{app};

  // An empty server part lets the directory choose the server instead.
  auto [serverID, roomCode] = splitShareCode(code);
  Result<api::ServerInfo> server = Error::New("no server");
  if (!serverID.empty()) {
    if (auto s = serverByID(app, serverID)) {
      server = *s;
    } else {
      server = Error::New("server " + quoteString(serverID) + " from the room code is offline or unknown");
    }
  } else {
    server = chosenServer(app);
  }
  if (!server) {
    app.setErr(server.error());
    return server.error();
  }

  std::string apiBase = trimTrailingSlashes(server->APIURL);
  // An empty nickname becomes "player", and that value is what gets saved to the config.
  std::string nick = nickname.empty() ? "player" : nickname;
  auto t = Tunnel::connect(apiBase, roomCode, nick, app.tunnelDeps);
  if (!t) {
    app.setErr(t.error());
    return t.error();
  }
  // mu is taken only after Tunnel::connect returns, so no network work runs under it; lk is
  // destroyed before clearBusy, so busy drops only after the tunnel is attached.
  std::lock_guard lk(app.mu);
  app.tunnel = std::move(*t);
  app.cfg.Nickname = nick;
  app.saveCfgLocked();
  return {};
}

void disconnect(App& app) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lk(app.mu);
    t = std::move(app.tunnel);
    app.tunnel.reset();
  }
  if (t) t->stop(kStopDisconnected);
}

}  // namespace quorlen
