/*
 * Builds a room server's router: each route decodes its body, calls one Store method with this
 * server's id and answers through answer(). Leave and delete change the store first and end the
 * matching data links on the endpoint only when that succeeds, so a failed request leaves the
 * links running. Store and endpoint are held by pointer and must outlive the handler.
 */
#include "refservice/room_api.h"

#include "refservice/reply.h"
#include "refservice/router.h"

namespace quorlen::refsvc {
namespace {

// A code written as the whole share code of this server is taken as its room code.
std::string ownCode(const std::string& code, const std::string& serverId) {
  // The last dot splits the code: with serverId "s1", "s1.ABCDE-FGHIJ" becomes "ABCDE-FGHIJ",
  // while "s2.ABCDE-FGHIJ" or a code with no dot passes on unchanged.
  auto dot = code.rfind('.');
  if (dot != std::string::npos && code.substr(0, dot) == serverId) return code.substr(dot + 1);
  return code;
}

// Turns a store Result into the reply: the record as JSON with `status` on success, otherwise
// errorReply's status and text.
template <class T>
HttpResponse answer(int status, const Result<T>& r) {
  return r ? jsonReply(status, *r) : errorReply(r.error());
}

}  // namespace

HttpHandler roomHandler(Store& store, DataEndpoint& endpoint, RoomApiOptions opts) {
  Store* s = &store;
  DataEndpoint* ep = &endpoint;
  const std::string id = opts.serverId;
  const bool extendBody = opts.extendAnswersBody;
  std::vector<Route> routes = {
      {"POST", "/v1/join",
       [s, id](const HttpRequest& req, const Params&) {
         api::JoinRequest body;
         if (Error e = readBody(req, body)) return errorReply(e);
         body.Code = ownCode(body.Code, id);
         return answer(200, s->join(id, body));
       }},
      {"POST", "/v1/leave",
       [s, ep, id](const HttpRequest& req, const Params&) {
         api::SessionAuth body;
         if (Error e = readBody(req, body)) return errorReply(e);
         auto r = s->leave(id, body);
         if (!r) return errorReply(r.error());
         ep->dropSession(*r);
         return noContent();
       }},
      {"POST", "/v1/session/info",
       [s, id](const HttpRequest& req, const Params&) {
         api::SessionAuth body;
         if (Error e = readBody(req, body)) return errorReply(e);
         return answer(200, s->sessionInfo(id, body));
       }},
      {"GET", "/v1/rooms",
       [s, id](const HttpRequest& req, const Params&) { return answer(200, s->rooms(bearerToken(req), id)); }},
      {"POST", "/v1/rooms",
       [s, id](const HttpRequest& req, const Params&) {
         api::CreateRoomRequest body;
         if (Error e = readBody(req, body)) return errorReply(e);
         // A created room answers 201, not 200.
         return answer(201, s->createRoom(bearerToken(req), id, body));
       }},
      {"PATCH", "/v1/rooms/{}",
       [s, id](const HttpRequest& req, const Params& p) {
         api::CapacityChange body;
         if (Error e = readBody(req, body)) return errorReply(e);
         return answer(200, s->resizeRoom(bearerToken(req), id, p[0], body.Capacity));
       }},
      {"DELETE", "/v1/rooms/{}",
       [s, ep, id](const HttpRequest& req, const Params& p) {
         if (Error e = s->deleteRoom(bearerToken(req), id, p[0])) return errorReply(e);
         // p[0] is the room from the path, already percent-decoded by the router.
         ep->dropRoom(p[0]);
         return noContent();
       }},
      {"POST", "/v1/rooms/{}/extend",
       [s, id, extendBody](const HttpRequest& req, const Params& p) {
         api::Extension body;
         if (Error e = readBody(req, body)) return errorReply(e);
         auto r = s->extendRoom(bearerToken(req), id, p[0], body.Days);
         // Only a success takes the 204 path; a failed extend is answered through answer() with
         // its error status whatever extendAnswersBody says.
         if (r && !extendBody) return noContent();
         return answer(200, r);
       }},
      {"POST", "/v1/contribute",
       [s, id](const HttpRequest& req, const Params&) {
         api::Contribution body;
         if (Error e = readBody(req, body)) return errorReply(e);
         body.Code = ownCode(body.Code, id);
         return answer(200, s->contribute(bearerToken(req), id, body));
       }},
  };
  return Router(std::move(routes));
}

}  // namespace quorlen::refsvc
