#pragma once
// The whole reference service in one process: the registry, one or more
// room servers (each an HTTP API and a data endpoint) and, with a token, the
// admin endpoint, over one in-memory Store.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "refservice/admin_api.h"
#include "refservice/data_endpoint.h"
#include "refservice/http_server.h"
#include "refservice/store.h"

namespace quorlen::refsvc {

struct ServerSetup {
  std::string id;
  std::string region = "local";
  uint16_t apiPort = 0;   // 0: any free port
  uint16_t dataPort = 0;  // 0: any port free for both UDP and TCP
};

// A room made at start with a chosen code and no owner.
struct FixedRoom {
  std::string serverId;
  std::string code;
  int64_t capacity = 8;
};

struct ServiceConfig {
  std::string listenHost = "127.0.0.1";
  std::string publicHost;  // in URLs and data addresses; empty: the listen host (127.0.0.1 for a wildcard)
  uint16_t registryPort = 0;
  std::vector<ServerSetup> servers;  // empty: one server "main"
  std::vector<AccountSeed> accounts;
  std::string adminToken;  // empty: no admin endpoint
  uint16_t adminPort = 0;
  bool extendAnswersBody = true;
  std::vector<FixedRoom> rooms;
  StoreConfig store;
  DataEndpointConfig data;  // timing for every data endpoint (host, port and id are set per server)
};

class RefService {
 public:
  static Result<std::unique_ptr<RefService>> start(ServiceConfig cfg);
  ~RefService();  // stop()
  RefService(const RefService&) = delete;
  RefService& operator=(const RefService&) = delete;

  struct ServerView {
    std::string id, apiUrl, dataAddr, certSha256;
  };
  const std::string& registryUrl() const { return registryUrl_; }
  const std::string& adminUrl() const { return adminUrl_; }  // "" without an admin token
  std::vector<ServerView> servers() const;
  // One machine-readable line per listener ("registry URL", "server ID api
  // URL data HOST:PORT cert HEX", "admin URL").
  std::vector<std::string> portLines() const;

  Store& store() { return *store_; }
  DataEndpoint* endpoint(const std::string& serverId);

  // Stops the HTTP servers first (their handlers use the rest), then the
  // data endpoints. Idempotent.
  void stop();

 private:
  struct Server {
    ServerSetup setup;
    std::unique_ptr<ServerSessions> sessions;
    std::unique_ptr<DataEndpoint> endpoint;
    std::unique_ptr<HttpServer> api;
    std::string apiUrl, dataAddr;
  };
  RefService() = default;

  ServiceConfig cfg_;
  std::unique_ptr<Store> store_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::unique_ptr<HttpServer> registry_, admin_;
  std::string registryUrl_, adminUrl_;
};

}  // namespace quorlen::refsvc
