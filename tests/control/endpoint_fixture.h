#pragma once
// An App with its control router, a fake registry on loopback and a temporary
// configuration file, for the tests of the endpoints that call the service.
// Requests go through the real router and guard; the service calls are real
// HTTP to the fakes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "control/routes.h"
#include "fakeservice/fake_service.h"
#include "raw_client.h"
#include "util/json.h"

namespace quorlen::testing {

inline const std::string kEndpointToken = "ffeeddccbbaa99887766554433221100";
inline const std::string kEndpointAddr = "127.0.0.1:9";

// A loopback URL on which nothing listens: calls to it are refused at once.
inline std::string unreachableURL() {
  uint16_t port = 0;
  { UniqueFd fd = listenLoopback(&port); }
  return "http://127.0.0.1:" + std::to_string(port);
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorlen-endpoints-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    app.cfgPath = dir + "/config.json";
    app.token = kEndpointToken;
    app.cfg.Registry = registry.url();
    // Every server answers the measurement at once, in 1 ms.
    app.ping = [](const std::string&) -> Result<std::chrono::nanoseconds> {
      return std::chrono::nanoseconds(std::chrono::milliseconds(1));
    };
    app.openURL = [this](const std::string& url) {
      std::lock_guard lk(openedMu);
      opened.push_back(url);
    };
    router = std::make_unique<Router>(routes(app, kEndpointAddr));
  }

  void TearDown() override { std::filesystem::remove_all(dir); }

  // One request as the page sends it: the listener's Host and the token.
  ControlResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    ControlRequest req;
    req.method = method;
    req.setTarget(target);
    req.headers = {{"Host", kEndpointAddr}, {"X-Token", kEndpointToken}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    return router->serve(req);
  }

  // The "error" text of a 400 answer, or a note saying what came instead.
  static std::string errorOf(const ControlResponse& r) {
    if (r.status != 400) return "status " + std::to_string(r.status) + ": " + r.body;
    Result<json::Value> v = json::parseAll(r.body);
    if (!v || !v->isObject() || !v->get("error") || !v->get("error")->isString()) return "not an error: " + r.body;
    return v->get("error")->text;
  }

  // The configuration file as saved, or nothing when it was never written.
  std::optional<Config> savedConfig() const {
    std::ifstream in(app.cfgPath);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    Config c;
    c.Server.clear();
    loadConfigText(ss.str(), c);
    return c;
  }

  std::vector<std::string> openedURLs() {
    std::lock_guard lk(openedMu);
    return opened;
  }

  fake::FakeService registry;
  App app;
  std::string dir;
  std::unique_ptr<Router> router;

  std::mutex openedMu;
  std::vector<std::string> opened;  // guarded by openedMu
};

}  // namespace quorlen::testing
