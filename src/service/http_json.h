#pragma once
// httpJSON: the one routine through which every service call is made. It
// sends an optional JSON body with the bearer token, reads a success reply
// into the caller's record, and turns a failure status into an httpErr that
// carries the service's own message (or the status line when it gave none).
//
//   api::ServerList list;
//   if (Error e = httpJSON("GET", registry + "/v1/servers", "", nullptr, &list)) ...
//   if (const httpErr* he = as<httpErr>(e); he && he->Code == 404) ...
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/http_client.h"
#include "util/error.h"
#include "util/json.h"

namespace quorlen {

// A service reply with a failure status. The error's text is Msg alone.
struct httpErr {
  int Code = 0;
  std::string Msg;
};

Error makeHttpErr(int code, std::string msg);

// Reads a success body into the caller's target; the reader's error fails the call.
using ReplyDecoder = std::function<Error(std::string_view body)>;

// The untyped form: `body` is already-encoded JSON (none: no request body);
// an empty `decode` means the reply is not read.
Error httpJSONRaw(HttpClient& client, std::string_view method, const std::string& url, std::string_view token,
                  const std::optional<std::string>& body, const ReplyDecoder& decode);

namespace detail {

template <class B>
Result<std::optional<std::string>> encodeBody(const B& body) {
  if constexpr (std::is_same_v<B, std::nullptr_t>) {
    return std::optional<std::string>();
  } else {
    Result<std::string> text = json::toJson(body);
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
  }
}

template <class T>
ReplyDecoder decoderFor(T target) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return {};
  } else {
    static_assert(std::is_pointer_v<T>, "the reply target is a pointer or nullptr");
    if (!target) return {};
    return [target](std::string_view text) { return json::decodeText(text, *target); };
  }
}

}  // namespace detail

// `body`: a bound record, list or json::Value to send, or nullptr for none.
// `target`: a pointer to the record, list or json::Value to fill, or nullptr
// when the reply is not read. Uses the client given.
template <class B, class T>
Error httpJSON(HttpClient& client, std::string_view method, const std::string& url, std::string_view token,
               const B& body, T target) {
  Result<std::optional<std::string>> encoded = detail::encodeBody(body);
  if (!encoded) return encoded.error();
  return httpJSONRaw(client, method, url, token, *encoded, detail::decoderFor(target));
}

// The same over the process's shared client.
template <class B, class T>
Error httpJSON(std::string_view method, const std::string& url, std::string_view token, const B& body, T target) {
  return httpJSON(sharedHttpClient(), method, url, token, body, target);
}

}  // namespace quorlen
