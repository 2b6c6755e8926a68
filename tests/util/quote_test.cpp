#include "util/quote.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/unicode_tables.h"
#include "vectors.h"

namespace quorlen {
namespace {

using testing::bytesOfHex;

std::vector<nlohmann::json> readLines(const std::string& name) { return testing::readJsonLines(name, "quote"); }
std::string bytesOf(const nlohmann::json& hex) { return bytesOfHex(hex); }

// Every recorded output of a Go 1.19 program, byte for byte.
TEST(QuoteString, MatchesRecordedVectors) {
  const auto cases = readLines("quote.jsonl");
  ASSERT_EQ(cases.size(), 107u);
  for (const auto& c : cases) {
    const std::string in = bytesOf(c.at("in_hex"));
    const std::string want = bytesOf(c.at("quoted_hex"));
    EXPECT_EQ(quoteString(in), want) << c.at("desc").get<std::string>() << " (in " << c.at("in_hex") << ")";
  }
}

// Printability follows Unicode 13.0 even though the table was made from a later
// database: characters added after 13.0 are escaped, and large blocks given
// as ranges in the database are printable up to their 13.0 end.
TEST(QuoteString, PrintabilityIsUnicode13) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\u0377", "\"\u0377\""},                          // last of a range
      {"\u061d", "\"\\u061d\""},                         // Po, added in 14.0
      {"\u0870", "\"\\u0870\""},                         // Lo, added in 14.0
      {"\u0cf3", "\"\\u0cf3\""},                         // Mc, added in 15.0
      {"\u9ffc", "\"\u9ffc\""},                          // CJK, added in 13.0
      {"\u9ffd", "\"\\u9ffd\""},                         // CJK, added in 14.0
      {"\U00020000", "\"\U00020000\""},                  // first of CJK Extension B
      {"\U0002a6dd", "\"\U0002a6dd\""},                  // its 13.0 end
      {"\U0002a6de", "\"\\U0002a6de\""},                 // extended in 14.0
      {"\U0003134a", "\"\U0003134a\""},                  // last of CJK Extension G (13.0)
      {"\U0003134b", "\"\\U0003134b\""},                 // unassigned
      {"\U00031350", "\"\\U00031350\""},                 // CJK Extension H (15.0)
      {"\U0001f3fb", "\"\U0001f3fb\""},                  // skin tone modifier, Sk
      {"\U000e0100", "\"\U000e0100\""},                  // variation selector 17, Mn
      {"\U000e01f0", "\"\\U000e01f0\""},                 // unassigned after the selectors
      {"\U000e0001", "\"\\U000e0001\""},                 // language tag, Cf
      {"\U000f0000", "\"\\U000f0000\""},                 // private use plane
      {"\U0010fffd", "\"\\U0010fffd\""},                 // private use plane
      {"\xc2\xa0x\xe3\x80\x80", "\"\\u00a0x\\u3000\""},  // spaces other than U+0020
  };
  for (const auto& c : cases) EXPECT_EQ(quoteString(c.in), c.want) << c.want;
}

// The lookup depends on the table being sorted, disjoint and merged.
TEST(QuoteString, PrintableTableIsWellFormed) {
  const auto ranges = printableRanges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front().lo, U' ');
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i].lo, ranges[i].hi) << i;
    EXPECT_LE(ranges[i].hi, 0x10FFFFu) << i;
    if (i > 0) {
      EXPECT_GT(ranges[i].lo, ranges[i - 1].hi + 1) << i;
    }
  }
  for (const auto& r : ranges) {
    EXPECT_TRUE(isPrintableRune(r.lo));
    EXPECT_TRUE(isPrintableRune(r.hi));
    EXPECT_FALSE(isPrintableRune(r.lo - 1));
    EXPECT_FALSE(isPrintableRune(r.hi + 1));
  }
  EXPECT_FALSE(isPrintableRune(0xD800));
  EXPECT_FALSE(isPrintableRune(0x110000));
}

}  // namespace
}  // namespace quorlen
