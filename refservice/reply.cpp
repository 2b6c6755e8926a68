/*
 * Shapes service results and failures into HTTP replies and reads two kinds of request input, the
 * bearer token and bounded whole-number query values; errors built by apiError carry their status
 * so errorReply can answer with it.
 */
#include "refservice/reply.h"

#include <cctype>

#include "refservice/router.h"

namespace quorlen::refsvc {

Error apiError(int status, std::string text) { return Error::Typed(std::move(text), ApiStatus{status}); }

HttpResponse rawJson(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse errorReply(int status, std::string_view text) {
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string(text);
  w.endObject();
  return rawJson(status, w.take());
}

HttpResponse errorReply(const Error& err) {
  const ApiStatus* s = as<ApiStatus>(err);
  return errorReply(s ? s->code : 500, err.text());
}

HttpResponse noContent() {
  HttpResponse r;
  r.status = 204;
  return r;
}

std::string bearerToken(const HttpRequest& req) {
  std::string h = req.header("Authorization");
  if (h.size() < 7) return "";
  // The scheme word is compared without regard to case, and any extra spaces before the token are
  // skipped.
  for (size_t i = 0; i < 6; ++i)
    if (std::tolower(static_cast<unsigned char>(h[i])) != "bearer"[i]) return "";
  if (h[6] != ' ') return "";
  size_t a = 7;
  while (a < h.size() && h[a] == ' ') ++a;
  return h.substr(a);
}

Result<int64_t> queryInt(const HttpRequest& req, std::string_view name, int64_t min, int64_t max,
                         std::optional<int64_t> fallback) {
  bool present = false;
  std::string v = queryParam(req.query, name, &present);
  std::string what = std::string(name) + " must be a whole number between " + std::to_string(min) + " and " +
                     std::to_string(max);
  if (!present || v.empty()) {
    if (fallback) return *fallback;
    return apiError(400, what);
  }
  int64_t n = 0;
  for (char c : v) {
    // Digits only, so a sign is refused; checking n > max before each step stops long input early:
    // with max 100, "10000" fails at its last digit, while "1000" fails the range check below.
    if (c < '0' || c > '9' || n > max) return apiError(400, what);
    n = n * 10 + (c - '0');
  }
  if (n < min || n > max) return apiError(400, what);
  return n;
}

}  // namespace quorlen::refsvc
