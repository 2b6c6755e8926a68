/*
 * Builds and runs the whole service from a ServiceConfig. It first fills in config defaults,
 * creates the Store and seeds the accounts. Then, for each server, it binds a data endpoint and an
 * API listener and records the server's public addresses in the store. After that it adds the
 * fixed rooms, binds the registry, attaches every handler and, with a token, binds the admin
 * listener. A failure at any step returns the error and drops the half-built service, whose
 * destructor runs stop on whatever was already started.
 */
#include "refservice/service.h"

#include "refservice/registry_api.h"
#include "refservice/room_api.h"

namespace quorlen::refsvc {
namespace {

std::string hostPart(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

Result<std::unique_ptr<RefService>> RefService::start(ServiceConfig cfg) {
  std::unique_ptr<RefService> s(new RefService());
  if (cfg.servers.empty()) cfg.servers.push_back(ServerSetup{"main"});
  // A wildcard listen address cannot be dialled, so public URLs and data addresses use the
  // loopback address instead.
  if (cfg.publicHost.empty())
    cfg.publicHost = (cfg.listenHost == "0.0.0.0" || cfg.listenHost == "::") ? "127.0.0.1" : cfg.listenHost;
  const std::string pub = hostPart(cfg.publicHost);
  s->store_ = std::make_unique<Store>(cfg.store);
  for (const auto& a : cfg.accounts)
    if (Error e = s->store_->addAccount(a)) return e;

  for (const auto& setup : cfg.servers) {
    // Each id is checked against the servers already built, so a repeated id fails before a second
    // set of ports is bound.
    for (const auto& other : s->servers_)
      if (other->setup.id == setup.id) return Error::New("server " + setup.id + " is given twice");
    if (setup.id.empty()) return Error::New("a server id must not be empty");
    auto srv = std::make_unique<Server>();
    srv->setup = setup;
    // Each server gets its own session view bound to its id, so its data endpoint admits only
    // sessions that were joined on that server.
    srv->sessions = std::make_unique<ServerSessions>(*s->store_, setup.id);
    DataEndpointConfig dc = cfg.data;
    dc.serverId = setup.id;
    dc.host = cfg.listenHost;
    dc.port = setup.dataPort;
    auto ep = DataEndpoint::start(dc, *srv->sessions);
    if (!ep) return ep.error();
    srv->endpoint = std::move(*ep);
    auto api = HttpServer::listen(cfg.listenHost, setup.apiPort);
    if (!api) return wrap("server " + setup.id + " API", api.error());
    srv->api = std::move(*api);
    // URLs use the port actually bound, so a configured port of 0 yields the port the system
    // chose.
    srv->apiUrl = "http://" + pub + ":" + std::to_string(srv->api->port());
    srv->dataAddr = pub + ":" + std::to_string(srv->endpoint->port());
    // The server is registered before any fixed room is added, because making a room fails with
    // 404 unless its server is already in the store.
    s->store_->addServer(ServerEntry{setup.id, setup.id, setup.region, srv->apiUrl, srv->dataAddr,
                                     srv->endpoint->certSha256()});
    s->servers_.push_back(std::move(srv));
  }
  for (const auto& r : cfg.rooms) {
    // Fixed rooms take their code as their name and live for the store's maxDays.
    auto made = s->store_->addFixedRoom(r.serverId, r.code, r.code, r.capacity, cfg.store.maxDays);
    if (!made) return made.error();
  }

  auto reg = HttpServer::listen(cfg.listenHost, cfg.registryPort);
  if (!reg) return wrap("registry", reg.error());
  s->registry_ = std::move(*reg);
  s->registryUrl_ = "http://" + pub + ":" + std::to_string(s->registry_->port());
  s->registry_->serve(registryHandler(*s->store_, s->registryUrl_));
  std::vector<AdminTarget> targets;
  for (auto& srv : s->servers_) {
    // Each room API serves against its own server's endpoint; targets keeps raw endpoint pointers
    // for the admin handler, valid while servers_ owns them.
    srv->api->serve(roomHandler(*s->store_, *srv->endpoint, RoomApiOptions{srv->setup.id, cfg.extendAnswersBody}));
    targets.push_back({srv->setup.id, srv->endpoint.get()});
  }
  if (!cfg.adminToken.empty()) {
    auto adm = HttpServer::listen(cfg.listenHost, cfg.adminPort);
    if (!adm) return wrap("admin", adm.error());
    s->admin_ = std::move(*adm);
    s->adminUrl_ = "http://" + pub + ":" + std::to_string(s->admin_->port());
    s->admin_->serve(adminHandler(*s->store_, std::move(targets), cfg.adminToken));
  }
  s->cfg_ = std::move(cfg);
  return s;
}

RefService::~RefService() { stop(); }

// The null checks let stop run on a service that start abandoned midway, and again from the
// destructor.
void RefService::stop() {
  if (registry_) registry_->stop();
  if (admin_) admin_->stop();
  for (auto& srv : servers_)
    if (srv->api) srv->api->stop();
  for (auto& srv : servers_)
    if (srv->endpoint) srv->endpoint->stop();
}

std::vector<RefService::ServerView> RefService::servers() const {
  std::vector<ServerView> out;
  for (const auto& srv : servers_)
    out.push_back({srv->setup.id, srv->apiUrl, srv->dataAddr, srv->endpoint->certSha256()});
  return out;
}

std::vector<std::string> RefService::portLines() const {
  std::vector<std::string> out;
  out.push_back("registry " + registryUrl_);
  for (const auto& v : servers())
    out.push_back("server " + v.id + " api " + v.apiUrl + " data " + v.dataAddr + " cert " + v.certSha256);
  // The admin line appears only when an admin listener was started.
  if (!adminUrl_.empty()) out.push_back("admin " + adminUrl_);
  return out;
}

// Linear search by id, giving nullptr for an unknown id; the endpoint stays owned by the service.
DataEndpoint* RefService::endpoint(const std::string& serverId) {
  for (auto& srv : servers_)
    if (srv->setup.id == serverId) return srv->endpoint.get();
  return nullptr;
}

}  // namespace quorlen::refsvc
