#pragma once
// The control API's view of one HTTP exchange, free of the HTTP library so
// that routing, the guard and the endpoints compile without it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen {

// The largest request body an endpoint reads; a body of exactly this size is read whole.
inline constexpr size_t kMaxBodyBytes = 65536;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ControlRequest {
  std::string method;         // as sent ("GET", "POST"; case matters)
  std::string target;         // the request target as sent
  std::string path;           // the target's path, not decoded ("/api/state")
  std::string rawQuery;       // the text after the first '?', not decoded
  std::string authority;      // host and port of an absolute-form target, else empty
  HeaderList headers;         // in arrival order, names as sent, values trimmed
  std::string body;           // empty until the dispatch has admitted the request
  bool bodyTooLarge = false;  // the body exceeded kMaxBodyBytes and was not kept

  // Sets target and the parts taken from it: path, rawQuery and authority.
  void setTarget(std::string_view t);
  // The first value of the header `name` (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  // How many times the header `name` occurs.
  size_t headerCount(std::string_view name) const;
};

struct ControlResponse {
  int status = 200;
  HeaderList headers;  // Content-Length, Date and Connection are added by the server
  std::string body;

  // Replaces every header `name` with one of this value.
  void setHeader(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

using RouteHandler = std::function<void(const ControlRequest&, ControlResponse&)>;

// What the server does with a request whose header has been read: run
// `handler` once the body is in, or, when there is none, send `refusal`
// without reading the body.
struct Dispatch {
  RouteHandler handler;
  ControlResponse refusal;
};

// Looks at a request's method, target and headers only (the body is not read yet).
using Dispatcher = std::function<Dispatch(const ControlRequest& header)>;

// The standard plain-text error reply: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and `text` followed by a newline.
ControlResponse plainError(int status, std::string_view text);

bool equalFold(std::string_view a, std::string_view b);

}  // namespace quorlen
