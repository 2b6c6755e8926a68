#pragma once
// Replies of the service APIs: JSON records written by the project's own
// writer, failures as {"error": text} with a status, request bodies read by
// the project's own reader.
#include <optional>
#include <string>
#include <string_view>

#include "refservice/http_server.h"
#include "util/json.h"

namespace quorlen::refsvc {

// The status a failure of the service maps to; carried by its Error.
struct ApiStatus {
  int code = 500;
};

// An error that answers with `status` and `text` as its message.
Error apiError(int status, std::string text);

HttpResponse errorReply(int status, std::string_view text);
// The status of `err` (ApiStatus, 500 without one) and its text.
HttpResponse errorReply(const Error& err);
HttpResponse noContent();
HttpResponse rawJson(int status, std::string body);

// The token of an "Authorization: Bearer <token>" header, or "".
std::string bearerToken(const HttpRequest& req);

// A whole number from a query value, or an error naming `name` when it is
// not one or lies outside [min, max].
Result<int64_t> queryInt(const HttpRequest& req, std::string_view name, int64_t min, int64_t max,
                         std::optional<int64_t> fallback = std::nullopt);

template <class T>
HttpResponse jsonReply(int status, const T& record) {
  auto text = json::toJson(record);
  if (!text) return errorReply(500, text.error().text());
  return rawJson(status, std::move(*text));
}

// Reads the body as one JSON value into `out`; a 400 error when it cannot.
template <class T>
Error readBody(const HttpRequest& req, T& out) {
  if (Error e = json::decodeText(req.body, out)) return apiError(400, "invalid request body: " + e.text());
  return {};
}

}  // namespace quorlen::refsvc
