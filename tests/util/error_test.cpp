/*
 * Checks the error type and the hex helpers. Errors compare by identity, not by text, and wrapping
 * keeps that identity and any typed payload reachable through is() and as<T>(). A default Error
 * means no error. Hex decoding is strict for whole strings and lenient in the prefix form, and
 * parseHexU64 takes only plain hex digits that fit in 64 bits.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/hex.h"
#include "util/result.h"

namespace quorlen {
namespace {

struct StatusPayload {
  int code;
};

TEST(Error, WrapKeepsIdentityAndPayloadThroughTheChain) {
  static const Error fixed = Error::New("session unknown to server");
  Error typed = Error::Typed("room not found", StatusPayload{404});

  Error w1 = wrap("configure adapter quorl0", fixed);
  // w2 takes w1 as its cause while building its own message, so is() has to follow the cause link
  // rather than read the text.
  Error w2 = Error::WithCause("cannot reach the server: " + w1.text() + " (retrying)", w1);
  EXPECT_EQ(w1.text(), "configure adapter quorl0: session unknown to server");
  EXPECT_TRUE(is(w2, fixed));
  EXPECT_FALSE(is(w2, Error::New("session unknown to server")));  // same text, other identity
  EXPECT_EQ(as<StatusPayload>(w2), nullptr);

  Error t = wrap("join", typed);
  ASSERT_NE(as<StatusPayload>(t), nullptr);
  EXPECT_EQ(as<StatusPayload>(t)->code, 404);
  EXPECT_EQ(t.text(), "join: room not found");
}

TEST(Error, NoErrorIsFalsyAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.text(), "");
  EXPECT_TRUE(is(none, Error{}));
  Result<int> r = Error::New("x");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "x");
  Result<int> v = 7;
  EXPECT_EQ(*v, 7);
}

TEST(Hex, DecodeEncodeAndSessionNumbers) {
  EXPECT_EQ(hexEncode(std::vector<uint8_t>{0x00, 0xab, 0xff}), "00abff");
  auto d = hexDecode("00ABff");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (std::vector<uint8_t>{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hexDecode("abc").ok());
  EXPECT_FALSE(hexDecode("zz").ok());
  // The prefix form stops at the first bad pair or at a lone last digit and keeps the bytes before
  // it: "abcdzz00" gives ab cd, and "abc" gives ab.
  EXPECT_EQ(hexDecodePrefix("abcdzz00"), (std::vector<uint8_t>{0xab, 0xcd}));
  EXPECT_EQ(hexDecodePrefix("abc"), (std::vector<uint8_t>{0xab}));

  struct Case {
    const char* in;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"ff", true, 0xff},
      {"FFFFFFFFFFFFFFFF", true, ~0ull},
      {"0000000000000000001", true, 1},
      {"10000000000000000", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"0x1", false, 0},
      {"+1", false, 0},
  };
  // Leading zeros do not count toward the 64-bit limit, so the nineteen-digit
  // "0000000000000000001" parses as 1 while the seventeen-digit 2^64 fails. Empty text, signs and
  // a 0x prefix are all refused.
  for (const auto& c : cases) {
    auto r = parseHexU64(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace quorlen
