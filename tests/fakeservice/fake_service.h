#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 that stands in for the registry
// and the room servers in tests. Each test sets the answer per method and
// path; every request is recorded with the number of the TCP connection it
// came on. Plain HTTP only; bodies by Content-Length.
//
//   fake::FakeService svc;
//   svc.on("GET", "/v1/servers", fake::Reply::json(R"({"servers":[]})"));
//   ... httpJSON("GET", svc.url() + "/v1/servers", "", nullptr, &list) ...
//   EXPECT_EQ(svc.count("GET", "/v1/servers"), 1u);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace quorlen::fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  uint64_t connection = 0;  // 1, 2, … in the order connections were accepted
  std::string method;
  std::string target;  // as on the request line (absolute through a proxy)
  std::string path;    // the target's path, without scheme, host or query
  std::string query;   // after '?', without it
  Headers headers;     // in the order received
  std::string body;

  // The first value of a header (name matched ignoring case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // How many times a header came.
  size_t headerCount(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the standard phrase of the status
  Headers headers;     // Content-Length is added; Content-Type too unless given
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool never = false;                  // keep the connection and never answer (after `raw`, if given)
  bool close = false;                  // close the connection after answering
  std::optional<std::string> raw;      // bytes sent as the whole reply instead

  static Reply json(std::string body, int status = 200);
  static Reply withStatus(int code, std::string reason = "", std::string body = "");
  static Reply noAnswer();
  static Reply redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const Request&)>;

class FakeService {
 public:
  FakeService();  // listens on 127.0.0.1 at an ephemeral port
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const { return port_; }
  std::string hostPort() const;  // "127.0.0.1:<port>"
  std::string url() const;       // "http://127.0.0.1:<port>"

  // Sets the answer for a method and path. A route containing '?' must match
  // the whole target instead. A later setting replaces an earlier one.
  // Requests without a route get 404 {"error":"no route"}.
  void on(std::string method, std::string route, Reply reply);
  void on(std::string method, std::string route, Handler handler);

  std::vector<Request> requests() const;
  size_t count(std::string_view method, std::string_view path) const;
  // Waits until at least n requests were recorded; false after `limit`.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit) const;
  size_t connections() const;
  void clearRequests();

 private:
  void acceptLoop();
  void serve(UniqueFd conn, uint64_t id);
  Reply answer(const Request& req);

  UniqueFd listen_;
  uint16_t port_ = 0;
  Waker stop_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // guarded by mu_
  std::vector<Request> requests_;                                  // guarded by mu_
  uint64_t connections_ = 0;                                       // guarded by mu_
  std::vector<std::thread> workers_;                               // guarded by mu_
  std::thread acceptor_;
};

}  // namespace quorlen::fake
