// Account and billing: the page's account actions relayed to the registry.
// The only state kept here is the account token and user name that a login
// returns; every other answer is the registry's, passed on.
#include <mutex>
#include <string>

#include "api/account.h"
#include "app/app.h"
#include "app/browser.h"
#include "control/endpoints.h"
#include "control/endpoints_urls.h"
#include "control/reply.h"
#include "service/http_json.h"

namespace quorlen {

namespace {

// What a registry call needs, copied under mu so that no call runs with it held.
struct RegistryAccess {
  std::string registry;
  std::string token;
};

RegistryAccess registryAccess(App& app) {
  std::lock_guard lk(app.mu);
  return {app.cfg.Registry, app.cfg.Token};
}

std::string registryURL(App& app) {
  std::lock_guard lk(app.mu);
  return app.cfg.Registry;
}

void openURL(App& app, const std::string& url) {
  if (app.openURL) {
    app.openURL(url);
  } else {
    openBrowser(url);
  }
}

// A GET of the registry whose reply, a free-form object or null, goes to the page as it is.
void relayObject(const std::string& url, ControlResponse& resp) {
  json::Value obj;
  if (Error err = httpJSON("GET", url, "", nullptr, &obj)) return writeError(resp, err);
  writeJSON(resp, 200, obj);
}

}  // namespace

void apiLogin(App& app, const ControlRequest& req, ControlResponse& resp) {
  api::LoginRequest login;
  if (Error err = readJSON(req, login)) return writeError(resp, err);

  api::LoginResponse reply;
  if (Error err = httpJSON("POST", registryURL(app) + "/v1/login", "", login, &reply)) {
    return writeError(resp, err);  // an earlier login stays in force
  }
  {
    std::lock_guard lk(app.mu);
    app.cfg.Token = reply.Token;
    app.cfg.Username = reply.Account.Username;
    app.saveCfgLocked();
  }
  // The token stays with us: the page gets the account alone.
  writeJSON(resp, 200, reply.Account);
}

void apiLogout(App& app, const ControlRequest&, ControlResponse& resp) {
  RegistryAccess r = registryAccess(app);
  // Logging out locally must not depend on the registry: its answer is not read.
  (void)httpJSON("POST", r.registry + "/v1/logout", r.token, nullptr, nullptr);
  {
    std::lock_guard lk(app.mu);
    app.cfg.Token.clear();
    app.cfg.Username.clear();
    app.saveCfgLocked();
  }
  writeOK(resp);
}

void apiAccount(App& app, const ControlRequest&, ControlResponse& resp) {
  RegistryAccess r = registryAccess(app);
  api::AccountInfo account;
  if (Error err = httpJSON("GET", r.registry + "/v1/account", r.token, nullptr, &account)) {
    if (const httpErr* he = as<httpErr>(err); he && he->Code == 401) {
      std::lock_guard lk(app.mu);
      // Only the token that was refused is dropped: a login that finished
      // meanwhile keeps its new one.
      if (app.cfg.Token == r.token) {
        app.cfg.Token.clear();
        app.saveCfgLocked();
      }
    }
    return writeError(resp, err);
  }
  writeJSON(resp, 200, account);
}

void apiQuote(App& app, const ControlRequest& req, ControlResponse& resp) {
  // The page's query (capacity, days) goes on as it came; an empty one still leaves the "?".
  relayObject(registryURL(app) + "/v1/quote?" + escapeRawQuery(req.rawQuery), resp);
}

void apiPricing(App& app, const ControlRequest&, ControlResponse& resp) {
  relayObject(registryURL(app) + "/v1/pricing", resp);
}

void apiBuy(App& app, const ControlRequest& req, ControlResponse& resp) {
  api::CheckoutRequest checkout;
  if (Error err = readJSON(req, checkout)) return writeError(resp, err);

  RegistryAccess r = registryAccess(app);
  json::Value reply;
  if (Error err = httpJSON("POST", r.registry + "/v1/billing/checkout", r.token, checkout, &reply)) {
    return writeError(resp, err);
  }
  // The payment page opens only for a web address: the reply is the
  // registry's text, and the browser launcher would take other schemes
  // (file:, javascript:) or an option-like text just as readily.
  if (const json::Value* url = reply.get("url"); url && url->isString() && isBrowserURL(url->text)) {
    openURL(app, url->text);
  }
  writeJSON(resp, 200, reply);
}

}  // namespace quorlen
