/*
 * Builds the registry's router: each route is a lambda that decodes the request with the reply
 * helpers, calls one Store method and turns the Result into JSON or an {"error"} reply. The
 * lambdas hold a pointer to the store and a reference to its config, so the store must outlive the
 * returned handler. Checkout hands back a link under publicBase whose /pay routes lead to the
 * payment page in this same router.
 */
#include "refservice/registry_api.h"

#include "refservice/pay_page.h"
#include "refservice/reply.h"
#include "refservice/router.h"

namespace quorlen::refsvc {
namespace {

// Prices are multiplied out here: capacity 5 for 30 days at 1000 rials gives 150 quorl-days and
// 150000 rials.
json::Value quoteOf(const StoreConfig& c, int64_t capacity, int64_t days) {
  return json::Value::object()
      .add("capacity", json::Value::ofInt(capacity))
      .add("days", json::Value::ofInt(days))
      .add("per_person_day_irr", json::Value::ofInt(c.pricePerPersonDayIrr))
      .add("quorl_days", json::Value::ofInt(capacity * days))
      .add("total_irr", json::Value::ofInt(capacity * days * c.pricePerPersonDayIrr));
}

}  // namespace

HttpHandler registryHandler(Store& store, std::string publicBase) {
  Store* s = &store;
  const StoreConfig& cfg = store.config();
  std::vector<Route> routes = {
      {"GET", "/v1/servers", [s](const HttpRequest&, const Params&) { return jsonReply(200, s->servers()); }},
      {"GET", "/v1/servers/suggest",
       [s](const HttpRequest& req, const Params&) {
         // n is optional: absent or empty means 3, and anything outside 1 to 100 is a 400.
         auto n = queryInt(req, "n", 1, 100, 3);
         if (!n) return errorReply(n.error());
         // An absent region reaches suggest as an empty string.
         return jsonReply(200, s->suggest(static_cast<size_t>(*n), queryParam(req.query, "region")));
       }},
      {"POST", "/v1/login",
       [s](const HttpRequest& req, const Params&) {
         api::LoginRequest body;
         // A body that does not decode into the record is answered 400 before the store is asked.
         if (Error e = readBody(req, body)) return errorReply(e);
         auto r = s->login(body.Username, body.Password);
         return r ? jsonReply(200, *r) : errorReply(r.error());
       }},
      {"POST", "/v1/logout",
       [s](const HttpRequest& req, const Params&) {
         // The route answers 204 whatever the token was, so logging out twice or without a token
         // looks the same to the caller.
         s->logout(bearerToken(req));
         return noContent();
       }},
      {"GET", "/v1/account",
       [s](const HttpRequest& req, const Params&) {
         auto r = s->account(bearerToken(req));
         return r ? jsonReply(200, *r) : errorReply(r.error());
       }},
      {"GET", "/v1/quote",
       [&cfg](const HttpRequest& req, const Params&) {
         // Capacity has no fallback, so a quote without it is a 400; both bounds come from the
         // store's config.
         auto capacity = queryInt(req, "capacity", cfg.minCapacity, cfg.maxCapacity);
         if (!capacity) return errorReply(capacity.error());
         auto days = queryInt(req, "days", 1, cfg.maxDays);
         if (!days) return errorReply(days.error());
         return jsonReply(200, quoteOf(cfg, *capacity, *days));
       }},
      {"GET", "/v1/pricing",
       [&cfg](const HttpRequest&, const Params&) {
         auto v = json::Value::object()
                      .add("currency", json::Value::ofString("IRR"))
                      .add("per_person_day_irr", json::Value::ofInt(cfg.pricePerPersonDayIrr))
                      .add("min_capacity", json::Value::ofInt(cfg.minCapacity))
                      .add("max_capacity", json::Value::ofInt(cfg.maxCapacity))
                      .add("max_days", json::Value::ofInt(cfg.maxDays))
                      .add("trial", json::Value::object()
                                        .add("capacity", json::Value::ofInt(cfg.trialCapacity))
                                        .add("days", json::Value::ofInt(cfg.trialDays)));
         return jsonReply(200, v);
       }},
      {"POST", "/v1/billing/checkout",
       [s, publicBase](const HttpRequest& req, const Params&) {
         api::CheckoutRequest body;
         if (Error e = readBody(req, body)) return errorReply(e);
         auto c = s->checkout(bearerToken(req), body.QuorlDays);
         if (!c) return errorReply(c.error());
         auto v = json::Value::object()
                      .add("id", json::Value::ofString(c->id))
                      .add("url", json::Value::ofString(publicBase + "/pay/" + c->id))
                      .add("quorl_days", json::Value::ofInt(c->quorlDays))
                      .add("total_irr", json::Value::ofInt(c->totalIrr));
         return jsonReply(200, v);
       }},
      {"GET", "/pay/{}", [s](const HttpRequest&, const Params& p) { return paymentPage(*s, p[0], false); }},
      {"POST", "/pay/{}", [s](const HttpRequest&, const Params& p) { return paymentPage(*s, p[0], true); }},
  };
  return Router(std::move(routes));
}

}  // namespace quorlen::refsvc
