#pragma once
// The fault-injection and counters endpoint, for tests and scripts. Every
// request must carry "Authorization: Bearer <admin token>".
//
//   GET  /admin/counters                      relayed packets and bytes per room, links, knobs
//   POST /admin/drop-links[?server=ID]        end every data link
//   POST /admin/forget-sessions[?server=ID]   forget sessions (next authentication gets 5); links stay
//   POST /admin/end-room?code=CODE[&server=ID] end a room (share code, room code or id): joins get 404, links end
//   POST /admin/udp?mode=open|refuse|drop[&server=ID]
//   POST /admin/silent?on=true|false[&server=ID]
#include <string>
#include <vector>

#include "refservice/data_endpoint.h"
#include "refservice/http_server.h"
#include "refservice/store.h"

namespace quorlen::refsvc {

struct AdminTarget {
  std::string serverId;
  DataEndpoint* endpoint = nullptr;
};

HttpHandler adminHandler(Store& store, std::vector<AdminTarget> servers, std::string token);

// Constant-time equality of two secrets of any lengths.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace quorlen::refsvc
