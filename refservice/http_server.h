#pragma once
// The plain-HTTP server behind the registry, the room servers' APIs and the
// admin endpoint: HTTP/1.1 with keep-alive, one thread per connection, the
// request header read and checked before any body, bodies capped.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quorlen::refsvc {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // the target before '?', still escaped
  std::string query;   // after '?', without it
  HeaderList headers;
  std::string body;
  // The first value of a header (name matched ignoring case), or "".
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  HeaderList headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  static constexpr size_t kMaxBody = 64 * 1024;
  static constexpr size_t kMaxConnections = 256;

  // Listens on host:port (0: any free port); connections wait in the
  // backlog until serve() is called, so the port can be told to the handler.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& host, uint16_t port);
  // Serves on threads of its own; call once.
  void serve(HttpHandler handler);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Stops accepting, cuts open connections and joins every thread. Idempotent.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlen::refsvc
