// The reply routines on their own: what endpoints write for values, errors
// and encoding failures.
#include "control/reply.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorlen {
namespace {

TEST(WriteJSON, ErrorObjectEscapesItsText) {
  ControlResponse r;
  writeError(r, wrap("join <room> & \"go\"", Error::New("refused\n")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"join \\u003croom\\u003e \\u0026 \\\"go\\\": refused\\n\"}\n");
}

TEST(WriteJSON, MapsAreWrittenWithSortedKeys) {
  ControlResponse r;
  json::Value v = json::Value::object();
  // The keys are added out of order on purpose so the sorting shows.
  v.add("total_irr", json::Value::ofInt(5)).add("quorl_days", json::Value::ofNumber(1.5));
  writeJSON(r, 200, v);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"quorl_days\":1.5,\"total_irr\":5}\n");
}

TEST(WriteJSON, EncodingFailureLeavesTheBodyEmpty) {
  ControlResponse r;
  // NaN cannot be written as JSON, yet the status and Content-Type are still set.
  writeJSON(r, 200, std::nan(""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "");
}

TEST(WriteJSON, OkAndPreEncoded) {
  ControlResponse ok;
  writeOK(ok);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  ControlResponse raw;
  // Pre-encoded JSON is written as given plus a newline, and the response gets exactly one header.
  writeJSON(raw, 200, RawJSON{"[]"});
  EXPECT_EQ(raw.body, "[]\n");
  EXPECT_EQ(raw.headers.size(), 1u);
}

TEST(ReadJSON, OversizedBodyIsRefusedWhateverItHolds) {
  json::Value v;
  ControlRequest req;
  req.bodyTooLarge = true;
  Error err = readJSON(req, v);
  EXPECT_TRUE(is(err, errBodyTooLarge()));
  EXPECT_EQ(err.text(), "http: request body too large");
  req.bodyTooLarge = false;
  // "{}" plus kMaxBodyBytes - 1 spaces makes one byte over the limit. After pop_back the body is
  // exactly kMaxBodyBytes long and is read, so the limit is inclusive.
  req.body = "{}" + std::string(kMaxBodyBytes - 1, ' ');
  EXPECT_TRUE(is(readJSON(req, v), errBodyTooLarge()));
  req.body.pop_back();
  EXPECT_FALSE(readJSON(req, v));
}

}  // namespace
}  // namespace quorlen
