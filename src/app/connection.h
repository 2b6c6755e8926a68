#pragma once
// Starting and ending the one connection, and the directory operations as the
// rest of the program calls them on App.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"

namespace quorlen {

// Turns a share code and a nickname into a running tunnel attached to app.
// Refuses while an attempt is under way or a live tunnel is attached.
Error connect(App& app, const std::string& code, const std::string& nickname);
// Detaches the tunnel, then stops it with "disconnected", outside mu.
void disconnect(App& app);
// Whether the tunnel has ended by itself; never waits.
bool stopped(const std::shared_ptr<Tunnel>& t);

Result<std::optional<std::vector<api::ServerInfo>>> refreshServers(App& app);
std::optional<api::ServerInfo> serverByID(App& app, const std::string& id);
Result<api::ServerInfo> chosenServer(App& app);

}  // namespace quorlen
