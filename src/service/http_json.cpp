#include "service/http_json.h"

#include "api/account.h"

namespace quorlen {

Error makeHttpErr(int code, std::string msg) {
  std::string text = msg;
  return Error::Typed(std::move(text), httpErr{code, std::move(msg)});
}

Error httpJSONRaw(HttpClient& client, std::string_view method, const std::string& url, std::string_view token,
                  const std::optional<std::string>& body, const ReplyDecoder& decode) {
  ServiceRequest req;
  req.method = std::string(method);
  req.url = url;
  req.body = body;
  // Sent on every request, with or without a body.
  req.headers.push_back("Content-Type: application/json");
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + std::string(token));

  Result<ServiceReply> reply = client.roundTrip(req);
  if (!reply) return reply.error();

  if (reply->status / 100 == 2) {
    if (!decode || reply->status == 204) return {};
    return decode(reply->body);
  }

  // A body that is not an error reply is no error of its own: it only leaves
  // the message empty, and the status line speaks instead.
  api::ErrorReply er;
  (void)json::decodeText(reply->body, er);
  std::string msg = er.Message.empty() ? reply->statusLine : std::move(er.Message);
  return makeHttpErr(reply->status, std::move(msg));
}

}  // namespace quorlen
