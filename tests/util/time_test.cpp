/*
 * Tests Time, stored as Unix seconds, nanoseconds and a zone offset in seconds, through its JSON
 * form and the RFC 3339 formatter and parser. Writing is checked against recorded vectors, and
 * reading over a time already set checks what each read leaves behind. A sweep across the writable
 * range in several zones checks that formatting and then parsing gives back the same Time.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <string>

#include "vectors.h"
#include "util/json.h"

namespace quorlen {
namespace {

using testing::bytesOfHex;
using testing::readJsonLines;

TEST(TimeWrite, MatchesRecordedVectors) {
  const auto cases = readJsonLines("time_write.jsonl");
  ASSERT_EQ(cases.size(), 35u);
  for (const auto& c : cases) {
    const std::string what = c.at("time").get<std::string>();
    Time t;
    t.unixSec = c.at("unix_sec").get<int64_t>();
    t.nsec = c.at("nsec").get<int32_t>();
    t.offsetSec = c.at("offset_seconds").get<int32_t>();
    Result<std::string> out = json::toJson(t);
    if (c.at("ok").get<bool>()) {
      ASSERT_TRUE(out.ok()) << what << ": " << out.error().text();
      EXPECT_EQ(*out, bytesOfHex(c.at("json_hex"))) << what;
    } else {
      EXPECT_FALSE(out.ok()) << what << " wrote " << *out;
    }
  }
}

// A time field read from a whole JSON text over a value already set: the
// reading quirks, what a failure leaves behind, and the text written back.
TEST(TimeRead, MatchesRecordedVectors) {
  const auto cases = readJsonLines("time_read.jsonl");
  ASSERT_EQ(cases.size(), 86u);
  Time pre;
  // The start value is a set time with a fraction, so a read that leaves it unchanged can be told
  // apart from one that resets it to zero.
  ASSERT_FALSE(json::decodeText("\"2001-02-03T04:05:06.7Z\"", pre));
  for (const auto& c : cases) {
    const std::string input = bytesOfHex(c.at("json_hex"));
    Time t = pre;
    Error err;
    // The text is parsed as a whole first, so syntax errors come from parseAll and only
    // well-formed values reach decode.
    if (Result<json::Value> v = json::parseAll(input)) {
      err = json::decode(*v, t);
    } else {
      err = v.error();
    }
    EXPECT_EQ(c.at("ok").get<bool>(), !err) << input << ": " << err.text();
    const std::string after = c.at("after").get<std::string>();
    // after names one of three outcomes: the time was set to the recorded fields and writes back
    // as given, it kept the start value, or it was reset to the zero Time.
    if (after.starts_with("set")) {
      EXPECT_EQ(t.unixSec, c.at("unix_sec").get<int64_t>()) << input;
      EXPECT_EQ(t.nsec, c.at("nsec").get<int32_t>()) << input;
      EXPECT_EQ(t.offsetSec, c.at("offset_seconds").get<int32_t>()) << input;
      EXPECT_EQ(*json::toJson(t), c.at("remarshal").get<std::string>()) << input;
    } else if (after.starts_with("unchanged")) {
      EXPECT_EQ(t, pre) << input;
    } else {
      EXPECT_TRUE(t.isZero()) << input;
      EXPECT_EQ(t, Time{}) << input;
    }
  }
}

TEST(Time, RoundTripAcrossRangeAndZones) {
  const int32_t offsets[] = {0, 12600, -25200, 50400, -43200};
  // The sweep starts a leap year before kZeroUnix, so early formats fall outside the writable
  // years and are skipped. It stops one second before the 10000-01-01 value, and steps of
  // 2592592592 seconds, about 82 years, land on varied dates.
  for (int64_t sec = Time::kZeroUnix - 366 * 86400; sec < 253402300799; sec += 7777777777 / 3) {
    for (int32_t off : offsets) {
      Time t{sec, 123000000, off};
      Result<std::string> s = formatRFC3339(t);
      if (!s) continue;  // outside years 0..9999 locally
      Result<Time> back = parseRFC3339(*s);
      ASSERT_TRUE(back.ok()) << *s << ": " << back.error().text();
      EXPECT_EQ(*back, t) << *s;
    }
  }
}

TEST(Time, FromUnixNanosAndErrors) {
  // fromUnixNanos floors, so -1 ns becomes second -1 with 999999999 ns rather than a negative
  // fraction; fractions are written without trailing zeros, as .5 shows.
  Time t = Time::fromUnixNanos(-1);
  EXPECT_EQ(t.unixSec, -1);
  EXPECT_EQ(t.nsec, 999999999);
  EXPECT_EQ(*formatRFC3339(Time::fromUnixNanos(1500000000)), "1970-01-01T00:00:01.5Z");
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_EQ(*formatRFC3339(Time{}), "0001-01-01T00:00:00Z");

  // Each is refused: an empty text, an impossible date, a missing zone, and an offset whose hour
  // lacks two digits.
  for (const char* bad : {"", "2020-02-30T00:00:00Z", "2020-01-02T03:04:05", "2020-01-02T03:04:05+3:30"}) {
    Result<Time> r = parseRFC3339(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find("bad time"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace quorlen
