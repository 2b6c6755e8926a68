/*
 * Turns endpoint outcomes into HTTP replies. Every JSON reply ends in the RawJSON overload, which
 * sets the status, the JSON type and the body, except when a writer met an error: that reply keeps
 * its status but gets an empty body.
 */
#include "control/reply.h"

namespace quorlen {

void writeJSON(ControlResponse& resp, int status, const RawJSON& encoded) {
  resp.status = status;
  resp.setHeader("Content-Type", "application/json");
  resp.body = encoded.text;
  resp.body += '\n';
}

void writeJSON(ControlResponse& resp, int status, json::Writer& w) {
  if (w.error()) {
    // As a stream encoder does: the status and type are out, the value is not.
    resp.status = status;
    resp.setHeader("Content-Type", "application/json");
    resp.body.clear();
    return;
  }
  // take() moves the writer's text out, so the writer is left without it after this call.
  writeJSON(resp, status, RawJSON{w.take()});
}

void writeOK(ControlResponse& resp) { writeJSON(resp, 200, RawJSON{R"({"ok":true})"}); }

void writeError(ControlResponse& resp, const Error& err) {
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string(err.text());
  w.endObject();
  // Every error reply has status 400, whatever the error is.
  writeJSON(resp, 400, w);
}

void notImplemented(ControlResponse& resp) { writeError(resp, Error::New("not implemented")); }

// Built once on first use and returned by reference, so every caller gets the same object.
const Error& errBodyTooLarge() {
  static const Error err = Error::New("http: request body too large");
  return err;
}

}  // namespace quorlen
