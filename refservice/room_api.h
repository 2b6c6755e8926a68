#pragma once
// A room server's HTTP API: join, leave, session information, and the
// account's rooms on this server (list, create, resize, extend, delete,
// contribute). Ending a session or a room also ends its data links.
#include <string>

#include "refservice/data_endpoint.h"
#include "refservice/http_server.h"
#include "refservice/store.h"

namespace quorlen::refsvc {

struct RoomApiOptions {
  std::string serverId;
  bool extendAnswersBody = true;  // false: extend answers 204 without a body
};

HttpHandler roomHandler(Store& store, DataEndpoint& endpoint, RoomApiOptions opts);

}  // namespace quorlen::refsvc
