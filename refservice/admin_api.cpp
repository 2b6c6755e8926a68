/*
 * Serves the admin HTTP routes over one Store and a list of data endpoints, each tagged with a
 * server id. adminHandler puts the shared Admin state behind a shared_ptr that every route lambda
 * captures, builds a Router from the routes, and returns a handler that checks the bearer token
 * before any route runs. Routes that act on endpoints resolve their targets from the optional
 * server query parameter. end-room asks the Store first and then tells only the endpoint with the
 * matching server id to drop the room.
 */
#include "refservice/admin_api.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>

#include "refservice/reply.h"
#include "refservice/router.h"

namespace quorlen::refsvc {

bool sameSecret(std::string_view a, std::string_view b) {
  // Comparing digests keeps the time independent of where and whether the lengths differ.
  uint8_t da[32], db[32];
  SHA256(reinterpret_cast<const uint8_t*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), db);
  // Both digests are always 32 bytes, so CRYPTO_memcmp compares the full length in every call,
  // whatever the input lengths.
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

namespace {

using json::Value;

// Produces the same three words that /admin/udp accepts, so a mode read from /admin/counters can
// be posted back unchanged; a value outside the three enumerators reads as "open".
const char* udpName(UdpMode m) {
  switch (m) {
    case UdpMode::Open: return "open";
    case UdpMode::Refuse: return "refuse";
    case UdpMode::Drop: return "drop";
  }
  return "open";
}

// Holds its own copy of the target list; store is a reference, so the Store must outlive the
// handler that adminHandler returns.
struct Admin {
  Store& store;
  std::vector<AdminTarget> servers;

  // The servers a request names (all of them without ?server=).
  Result<std::vector<AdminTarget>> targets(const HttpRequest& req) const {
    // The present flag separates an absent parameter, meaning every server, from one given with an
    // empty value, which matches only a target whose id is empty and otherwise gives 404.
    bool present = false;
    std::string id = queryParam(req.query, "server", &present);
    if (!present) return servers;
    for (const auto& t : servers)
      if (t.serverId == id) return std::vector<AdminTarget>{t};
    return apiError(404, "server not found");
  }

  HttpResponse counters() const {
    Value list = Value::array();
    for (const auto& t : servers) {
      Value rooms = Value::array();
      // One entry per room counter; the share code comes from the Store, not from the endpoint.
      for (const auto& c : t.endpoint->counters()) {
        rooms.push(Value::object()
                       .add("room", Value::ofString(c.room))
                       .add("code", Value::ofString(store.shareCodeOf(c.room)))
                       .add("rx_packets", Value::ofInt(static_cast<int64_t>(c.rxPackets)))
                       .add("rx_bytes", Value::ofInt(static_cast<int64_t>(c.rxBytes)))
                       .add("tx_packets", Value::ofInt(static_cast<int64_t>(c.txPackets)))
                       .add("tx_bytes", Value::ofInt(static_cast<int64_t>(c.txBytes)))
                       .add("dropped", Value::ofInt(static_cast<int64_t>(c.dropped))));
      }
      LinkCounts l = t.endpoint->links();
      list.push(Value::object()
                    .add("id", Value::ofString(t.serverId))
                    .add("udp", Value::ofString(udpName(t.endpoint->udpMode())))
                    .add("silent", Value::ofBool(t.endpoint->silent()))
                    .add("links", Value::object()
                                      .add("dtls", Value::ofInt(static_cast<int64_t>(l.dtls)))
                                      .add("tls", Value::ofInt(static_cast<int64_t>(l.tls)))
                                      .add("up", Value::ofInt(static_cast<int64_t>(l.up))))
                    .add("rooms", std::move(rooms)));
    }
    return jsonReply(200, Value::object().add("servers", std::move(list)));
  }
};

HttpResponse ok() { return jsonReply(200, Value::object().add("ok", Value::ofBool(true))); }

}  // namespace

HttpHandler adminHandler(Store& store, std::vector<AdminTarget> servers, std::string token) {
  // Each route copies this pointer, so the Admin state lives as long as the router that holds the
  // routes.
  auto a = std::make_shared<Admin>(Admin{store, std::move(servers)});
  std::vector<Route> routes = {
      {"GET", "/admin/counters", [a](const HttpRequest&, const Params&) { return a->counters(); }},
      {"POST", "/admin/drop-links",
       [a](const HttpRequest& req, const Params&) {
         auto ts = a->targets(req);
         if (!ts) return errorReply(ts.error());
         for (auto& t : *ts) t.endpoint->dropAllLinks();
         return ok();
       }},
      {"POST", "/admin/forget-sessions",
       [a](const HttpRequest& req, const Params&) {
         auto ts = a->targets(req);
         if (!ts) return errorReply(ts.error());
         int64_t n = 0;
         // Sums the sessions forgotten on each target; with two servers forgetting 3 and 2, the
         // reply carries sessions 5.
         for (auto& t : *ts) n += static_cast<int64_t>(a->store.forgetSessions(t.serverId));
         return jsonReply(200, Value::object().add("ok", Value::ofBool(true)).add("sessions", Value::ofInt(n)));
       }},
      {"POST", "/admin/end-room",
       [a](const HttpRequest& req, const Params&) {
         std::string code = queryParam(req.query, "code");
         if (code.empty()) return errorReply(400, "code is required");
         auto ref = a->store.endRoom(queryParam(req.query, "server"), code);
         if (!ref) return errorReply(ref.error());
         // The server id comes from the Store's answer rather than from the query, so a room found
         // without ?server= still reaches its own endpoint.
         for (auto& t : a->servers)
           if (t.serverId == ref->serverId) t.endpoint->dropRoom(ref->roomId);
         return jsonReply(200, Value::object().add("ok", Value::ofBool(true)).add("code", Value::ofString(ref->code)));
       }},
      {"POST", "/admin/udp",
       [a](const HttpRequest& req, const Params&) {
         std::string m = queryParam(req.query, "mode");
         // The mode is checked before the targets, so a bad mode answers 400 even when the named
         // server does not exist.
         UdpMode mode;
         if (m == "open") mode = UdpMode::Open;
         else if (m == "refuse") mode = UdpMode::Refuse;
         else if (m == "drop") mode = UdpMode::Drop;
         else return errorReply(400, "mode must be open, refuse or drop");
         auto ts = a->targets(req);
         if (!ts) return errorReply(ts.error());
         // Stops at the first endpoint that fails, and endpoints earlier in the list keep the new
         // mode.
         for (auto& t : *ts)
           if (Error e = t.endpoint->setUdpMode(mode)) return errorReply(500, e.text());
         return ok();
       }},
      {"POST", "/admin/silent",
       [a](const HttpRequest& req, const Params&) {
         std::string v = queryParam(req.query, "on");
         if (v != "true" && v != "false") return errorReply(400, "on must be true or false");
         auto ts = a->targets(req);
         if (!ts) return errorReply(ts.error());
         for (auto& t : *ts) t.endpoint->setSilent(v == "true");
         return ok();
       }},
  };
  Router router(std::move(routes));
  // The token check runs before routing, so without a matching token every path answers 401,
  // unknown paths included.
  return [router = std::move(router), token = std::move(token)](const HttpRequest& req) {
    if (!sameSecret(bearerToken(req), token)) return errorReply(401, "unauthorized");
    return router(req);
  };
}

}  // namespace quorlen::refsvc
