#pragma once
// The control API's reply and request routines, shared by every endpoint:
// success is 200 with a JSON value, any failure inside an endpoint 400 with
// {"error": text}, and request bodies are JSON of at most kMaxBodyBytes.
#include <string>
#include <string_view>

#include "control/http_message.h"
#include "util/error.h"
#include "util/json.h"

namespace quorlen {

// JSON text already encoded (compact, by json::Writer's rules), without the final newline.
struct RawJSON {
  std::string text;
};

// Content-Type "application/json", the status, and the text plus one newline.
void writeJSON(ControlResponse& resp, int status, const RawJSON& encoded);
// What the writer holds; a writer that met an error leaves the body empty.
void writeJSON(ControlResponse& resp, int status, json::Writer& w);
// A bound record, vector, optional or json::Value; an encoding error
// (a NaN, a year past 9999) leaves the body empty, the status stands.
template <class T>
void writeJSON(ControlResponse& resp, int status, const T& value) {
  json::Writer w;
  json::encode(w, value);
  writeJSON(resp, status, w);
}

// 200 {"ok":true}
void writeOK(ControlResponse& resp);
// 400 {"error": the error's text}
void writeError(ControlResponse& resp, const Error& err);

// 400 {"error":"not implemented"}, for an endpoint not written yet.
void notImplemented(ControlResponse& resp);

// "http: request body too large", recognisable with is().
const Error& errBodyTooLarge();

// Decodes the first JSON value of the body into `target` by the binding rules
// (exact key, else ignoring case; unknown keys ignored; text after the value
// ignored). An empty body gives "EOF"; a body over kMaxBodyBytes gives errBodyTooLarge().
template <class T>
Error readJSON(const ControlRequest& req, T& target) {
  if (req.bodyTooLarge || req.body.size() > kMaxBodyBytes) return errBodyTooLarge();
  return json::decodeText(req.body, target);
}

}  // namespace quorlen
