#pragma once
// The control API's HTTP/1.1 server: one thread per connection, keep-alive,
// no time-outs. Each request's header is read first and handed to the
// dispatcher; the body is read only for a request the dispatcher admits, and
// only up to kMaxBodyBytes, so a refused or oversized upload is never taken in.
#include <cstddef>
#include <memory>

#include "control/http_message.h"
#include "util/error.h"
#include "util/fd.h"

namespace quorlen {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `listener`, a bound TCP socket (listen() is called on it again,
  // which is harmless when it already listens), on a thread of its own.
  // Fails only when listen() does or when the server was started before.
  Error start(UniqueFd listener, Dispatcher dispatch);

  // Stops accepting, cuts every connection (a handler that is running
  // finishes first) and joins all threads. Idempotent.
  void stop();

  // Connections whose thread has not ended yet.
  size_t openConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlen
