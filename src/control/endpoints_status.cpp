// Status and connection endpoints: the state the page polls, the room's
// members, a fresh server list, settings, connect and disconnect.
#include "api/session.h"
#include "app/app.h"
#include "app/connection.h"
#include "control/endpoints.h"
#include "control/reply.h"
#include "service/http_json.h"

namespace quorlen {

namespace {

// The connect endpoint's body, read as JSON with the key mapping below; a key the body leaves out
// keeps the member empty.
struct ConnectRequest {
  std::string Code;
  std::string Nickname;
};

}  // namespace

namespace json {
template <>
struct Fields<ConnectRequest> {
  // Pairs each JSON key with the member it fills: "code" with Code and "nickname" with Nickname.
  static constexpr auto list =
      std::make_tuple(field("code", &ConnectRequest::Code), field("nickname", &ConnectRequest::Nickname));
};
}  // namespace json

void apiState(App& app, const ControlRequest&, ControlResponse& resp) {
  struct Snapshot {
    bool busy;
    std::string lastErr, lastStop;
    std::optional<std::vector<api::ServerInfo>> servers;
    Config cfg;
    std::shared_ptr<Tunnel> tunnel;
  } s;
  {
    std::lock_guard lk(app.mu);
    s = {app.busy, app.lastErr, app.lastStop, app.servers, app.cfg, app.tunnel};
  }
  if (s.tunnel) {
    auto [ended, stopMsg] = s.tunnel->Stopped();
    if (ended) {
      // A tunnel that ended by itself is noticed here: detached once, and
      // its message becomes the last stop.
      {
        std::lock_guard lk(app.mu);
        // Detach only if app.tunnel is still the tunnel seen above; a connect in between may have
        // installed a new one, which must be left alone.
        if (app.tunnel == s.tunnel) {
          app.tunnel.reset();
          app.lastStop = stopMsg;
        }
      }
      // The reply reports the end even when another thread already replaced or detached the
      // tunnel.
      s.lastStop = stopMsg;
      s.tunnel.reset();
    }
  }

  json::Writer w;
  w.beginObject();
  w.key("busy");
  w.boolean(s.busy);
  w.key("connected");
  w.boolean(s.tunnel != nullptr);
  w.key("error");
  w.string(s.lastErr);
  w.key("last_stop");
  w.string(s.lastStop);
  w.key("servers");
  json::encode(w, s.servers);
  w.key("settings");
  w.beginObject();
  w.key("logged_in");
  // The token itself never leaves; the page only learns whether one is set.
  w.boolean(!s.cfg.Token.empty());
  w.key("nickname");
  w.string(s.cfg.Nickname);
  w.key("region");
  w.string(s.cfg.Region);
  w.key("registry");
  w.string(s.cfg.Registry);
  w.key("server");
  w.string(s.cfg.Server);
  w.key("username");
  w.string(s.cfg.Username);
  w.endObject();
  // The "tunnel" object appears only while connected, so "connected" and its presence always
  // agree.
  if (const auto& t = s.tunnel) {
    api::JoinResponse j = t->Join();
    w.key("tunnel");
    w.beginObject();
    w.key("device");
    w.string(t->device()->Name());
    w.key("ip");
    w.string(j.IP);
    w.key("mode");
    w.string(t->device()->Mode());
    w.key("room");
    w.string(j.RoomName);
    w.key("rx");
    w.uinteger(t->rxBytes());
    w.key("state");
    w.string(t->State());
    w.key("transport");
    w.string(t->Transport());
    w.key("tx");
    w.uinteger(t->txBytes());
    w.endObject();
  }
  w.endObject();
  writeJSON(resp, 200, w);
}

void apiMembers(App& app, const ControlRequest&, ControlResponse& resp) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lk(app.mu);
    t = app.tunnel;
  }
  if (!t) {
    // No tunnel means no room, answered as an empty list with status 200 rather than as an error.
    writeJSON(resp, 200, RawJSON{"[]"});
    return;
  }
  api::JoinResponse j = t->Join();
  api::SessionAuth auth{j.Session, j.Key};
  api::SessionInfo info;
  // Authenticates with the join's session id and key, not the account token, which is passed
  // empty.
  if (Error e = httpJSON("POST", t->APIBase() + "/v1/session/info", "", auth, &info)) {
    writeError(resp, e);
    return;
  }
  writeJSON(resp, 200, info);
}

void apiRefresh(App& app, const ControlRequest&, ControlResponse& resp) {
  auto list = refreshServers(app);
  if (!list) {
    writeError(resp, list.error());
    return;
  }
  writeJSON(resp, 200, *list);
}

void apiSettings(App& app, const ControlRequest& req, ControlResponse& resp) {
  json::Value body;
  if (Error e = readJSON(req, body)) {
    writeError(resp, e);
    return;
  }
  // A null body passes this check as well as an object.
  if (body.kind != json::Value::Kind::Object && !body.isNull()) {
    writeError(resp, Error::New("the settings must be a JSON object"));
    return;
  }
  // Keys are matched exactly; the last of repeated keys wins. Every value is
  // checked before anything changes.
  struct Wanted {
    const char* key;
    const json::Value* value = nullptr;
  } wanted[] = {{"nickname"}, {"server"}, {"region"}, {"registry"}};
  // Any non-text, non-null value refuses the whole request, even under a key that is not wanted:
  // {"nickname":"a","x":1} leaves the nickname unchanged.
  for (const auto& [k, v] : body.members) {
    if (v.kind != json::Value::Kind::String && !v.isNull()) {
      writeError(resp, Error::New("the value of \"" + k + "\" must be text or null"));
      return;
    }
    // A later repeat of a key overwrites the pointer, so the last one wins.
    for (auto& w : wanted)
      if (k == w.key) w.value = &v;
  }
  {
    std::lock_guard lk(app.mu);
    std::string* fields[] = {&app.cfg.Nickname, &app.cfg.Server, &app.cfg.Region};
    // Indices 0 to 2 rely on fields[] being in the same order as wanted[]; null or absent leaves a
    // setting unchanged, while "" sets it empty.
    for (int i = 0; i < 3; ++i)
      if (wanted[i].value && !wanted[i].value->isNull()) *fields[i] = wanted[i].value->text;
    // The registry alone ignores an empty text, and trailing slashes are trimmed, so "r//" is
    // stored as "r".
    if (wanted[3].value && !wanted[3].value->isNull() && !wanted[3].value->text.empty())
      app.cfg.Registry = trimTrailingSlashes(wanted[3].value->text);
    // Saved even when no setting changed.
    app.saveCfgLocked();
  }
  writeOK(resp);
}

void apiConnect(App& app, const ControlRequest& req, ControlResponse& resp) {
  ConnectRequest body;
  if (Error e = readJSON(req, body)) {
    writeError(resp, e);
    return;
  }
  // Whatever connect refuses reaches the page as its error.
  if (Error e = connect(app, body.Code, body.Nickname)) {
    writeError(resp, e);
    return;
  }
  writeOK(resp);
}

void apiDisconnect(App& app, const ControlRequest&, ControlResponse& resp) {
  // Always answers OK; this endpoint has no error path.
  disconnect(app);
  writeOK(resp);
}

}  // namespace quorlen
