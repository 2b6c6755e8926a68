// Rooms: list, create, act on and contribute to rooms on the service's
// servers. The server is found through the directory; every value the page
// sends goes on unchecked, and the server's refusal is what the page sees.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/rooms.h"
#include "app/app.h"
#include "app/config.h"
#include "app/connection.h"
#include "control/endpoints.h"
#include "control/endpoints_urls.h"
#include "control/reply.h"
#include "control/room_requests.h"
#include "service/directory.h"
#include "service/http_json.h"
#include "util/quote.h"

namespace quorlen {

namespace {

// Servers are asked all at once; a list longer than this is asked this many
// at a time, so that a huge registry reply cannot exhaust threads.
constexpr size_t kMaxAskers = 64;

std::string accountToken(App& app) {
  std::lock_guard lk(app.mu);
  return app.cfg.Token;
}

std::string apiBase(const api::ServerInfo& s) { return trimTrailingSlashes(s.APIURL); }

// Every server's rooms as page rows. A server's rows stay together and in its
// order; a server that fails adds nothing and its error is dropped.
std::vector<api::hostRoom> roomsOfAll(const std::vector<api::ServerInfo>& servers, const std::string& token) {
  std::mutex rowsMu;
  std::vector<api::hostRoom> rows;  // guarded by rowsMu
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < servers.size();) {
      std::vector<api::RoomInfo> rooms;
      if (httpJSON("GET", apiBase(servers[i]) + "/v1/rooms", token, nullptr, &rooms)) continue;
      std::lock_guard lk(rowsMu);
      for (api::RoomInfo& room : rooms) rows.push_back(api::hostRoom{servers[i].ID, std::move(room)});
    }
  };
  {
    std::vector<std::jthread> askers;
    const size_t n = std::min(servers.size(), kMaxAskers);
    askers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      try {
        askers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the askers already running share the rest
      }
    }
    if (askers.empty()) work();
  }  // joins every asker
  return rows;
}

}  // namespace

void apiRoomsList(App& app, const ControlRequest&, ControlResponse& resp) {
  if (auto fresh = refreshServers(app); !fresh) return writeError(resp, fresh.error());

  std::vector<api::ServerInfo> servers;
  std::string token;
  {
    std::lock_guard lk(app.mu);
    if (app.servers) servers = *app.servers;
    token = app.cfg.Token;
  }
  writeJSON(resp, 200, roomsOfAll(servers, token));
}

void apiRoomsCreate(App& app, const ControlRequest& req, ControlResponse& resp) {
  api::CreateRoomRequest create;
  if (Error err = readJSON(req, create)) return writeError(resp, err);

  Result<api::ServerInfo> server = chosenServer(app);
  if (!server) return writeError(resp, server.error());

  api::RoomInfo room;
  if (Error err = httpJSON("POST", apiBase(*server) + "/v1/rooms", accountToken(app), create, &room)) {
    return writeError(resp, err);
  }
  writeJSON(resp, 200, api::hostRoom{server->ID, std::move(room)});
}

void apiRoomsAction(App& app, const ControlRequest& req, ControlResponse& resp) {
  RoomActionRequest action;
  if (Error err = readJSON(req, action)) return writeError(resp, err);

  // The server first: an unknown server is reported whatever the action.
  std::optional<api::ServerInfo> server = serverByID(app, action.Server);
  if (!server) return writeError(resp, Error::New("server " + quoteString(action.Server) + " is offline"));

  const std::string roomURL = apiBase(*server) + "/v1/rooms/" + roomSegment(action.ID);
  const std::string token = accountToken(app);
  api::RoomInfo ignored;  // the server's view of the changed room; the page reloads its list
  Error err;
  if (action.Action == "contribute") {
    err = httpJSON("POST", roomURL + "/extend", token, api::Extension{action.Days}, &ignored);
  } else if (action.Action == "capacity") {
    err = httpJSON("PATCH", roomURL, token, api::CapacityChange{action.Capacity}, &ignored);
  } else if (action.Action == "delete") {
    err = httpJSON("DELETE", roomURL, token, nullptr, nullptr);
  } else {
    err = Error::New("unknown action");
  }
  if (err) return writeError(resp, err);
  writeOK(resp);
}

void apiContribute(App& app, const ControlRequest& req, ControlResponse& resp) {
  ContributionRequest contribution;
  if (Error err = readJSON(req, contribution)) return writeError(resp, err);

  auto [serverID, roomCode] = splitShareCode(contribution.Code);
  // Unlike joining, a contribution never falls back to a chosen server: the
  // code must name one the directory knows. No server id is a miss at once.
  std::optional<api::ServerInfo> server;
  if (!serverID.empty()) server = serverByID(app, serverID);
  if (!server) {
    return writeError(resp, Error::New("the room code must look like serverid.XXXXX-XXXXX (server " +
                                       quoteString(serverID) + " not found)"));
  }

  api::RoomInfo room;
  if (Error err = httpJSON("POST", apiBase(*server) + "/v1/contribute", accountToken(app),
                           api::Contribution{roomCode, contribution.Days}, &room)) {
    return writeError(resp, err);
  }
  writeJSON(resp, 200, room);
}

}  // namespace quorlen
