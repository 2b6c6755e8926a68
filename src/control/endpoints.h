#pragma once
// The control API's endpoints, one function per route. Each runs behind the
// access guard on the request's own thread and answers through writeJSON,
// writeOK or writeError (reply.h).
#include "control/http_message.h"

namespace quorlen {

struct App;

using Endpoint = void (*)(App& app, const ControlRequest& req, ControlResponse& resp);

// Status and connection (endpoints_status.cpp).
void apiState(App& app, const ControlRequest& req, ControlResponse& resp);
void apiMembers(App& app, const ControlRequest& req, ControlResponse& resp);
void apiRefresh(App& app, const ControlRequest& req, ControlResponse& resp);
void apiSettings(App& app, const ControlRequest& req, ControlResponse& resp);
void apiConnect(App& app, const ControlRequest& req, ControlResponse& resp);
void apiDisconnect(App& app, const ControlRequest& req, ControlResponse& resp);

// Account and billing (endpoints_account.cpp).
void apiLogin(App& app, const ControlRequest& req, ControlResponse& resp);
void apiLogout(App& app, const ControlRequest& req, ControlResponse& resp);
void apiAccount(App& app, const ControlRequest& req, ControlResponse& resp);
void apiQuote(App& app, const ControlRequest& req, ControlResponse& resp);
void apiPricing(App& app, const ControlRequest& req, ControlResponse& resp);
void apiBuy(App& app, const ControlRequest& req, ControlResponse& resp);

// Rooms (endpoints_rooms.cpp).
void apiContribute(App& app, const ControlRequest& req, ControlResponse& resp);
void apiRoomsList(App& app, const ControlRequest& req, ControlResponse& resp);
void apiRoomsCreate(App& app, const ControlRequest& req, ControlResponse& resp);
void apiRoomsAction(App& app, const ControlRequest& req, ControlResponse& resp);

}  // namespace quorlen
