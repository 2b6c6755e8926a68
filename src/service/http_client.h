#pragma once
// The process's one HTTP client for service calls: raw bytes in, status and
// bytes out. Connections are kept and reused between calls; DNS answers and
// TLS sessions are shared by all calls. Safe to use from many threads at once.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/proxy.h"
#include "util/result.h"

namespace quorlen {

struct HttpClientOptions {
  // Overall limit of one call: connecting, TLS, sending, waiting and reading.
  std::chrono::milliseconds timeout{15000};
  ProxySettings proxy;
  // Fixed name resolutions ("host:port:address"), for tests only.
  std::vector<std::string> resolve;
};

struct ServiceRequest {
  std::string method;  // GET, POST, PATCH, DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
};

struct ServiceReply {
  int status = 0;
  // The final reply's status line after the protocol version, as received
  // ("502 Bad Gateway"); the standard reason is added when none was sent.
  std::string statusLine;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole reply. Fails only when no reply
  // came: the error names the method and the URL ("Get \"http://…\": cause").
  Result<ServiceReply> roundTrip(const ServiceRequest& req);

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared client: 15 s per call, proxies from the environment. Made on
// first use and kept for the life of the process.
HttpClient& sharedHttpClient();

// The standard reason phrase of a status code ("Not Found"), or "".
std::string_view statusText(int code);

}  // namespace quorlen
