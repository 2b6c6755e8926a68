/*
 * Tests the JSON reader against recorded vectors and hand-written cases. decodeText fills a record
 * or map through the json::Fields lists declared below. parseFirst reads one value and reports how
 * many bytes it used, and parseAll also refuses anything but whitespace after that value. Parsed
 * values keep number literals as written and keep decoded string text with a flag for escapes. The
 * tests also cover error texts, the depth limit, key lookup on objects and strict number parsing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vectors.h"
#include "util/json.h"

namespace quorlen {

namespace {

// The record the decode vectors were recorded with.
struct Sub {
  std::string nick;
};

// Holds one field of each shape the decoder handles: text, integer, double, bool, time, optional
// list, optional integer and a nested optional record.
struct Rec {
  std::string id;
  std::string name;
  int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  Time when;
  std::optional<std::vector<std::string>> list;
  std::optional<int64_t> opt;
  std::optional<Sub> sub;
};

}  // namespace

template <>
struct json::Fields<Sub> {
  static constexpr auto list = std::make_tuple(field("nick", &Sub::nick));
};

template <>
struct json::Fields<Rec> {
  // Only opt carries omitEmpty, so an unset opt is left out of written text while every other
  // field is always written. This matters because the vectors compare the written record.
  static constexpr auto list =
      std::make_tuple(field("id", &Rec::id), field("name", &Rec::name), field("count", &Rec::count),
                      field("ratio", &Rec::ratio), field("flag", &Rec::flag), field("when", &Rec::when),
                      field("list", &Rec::list), field("opt", &Rec::opt, omitEmpty), field("sub", &Rec::sub));
};

namespace {

using testing::bytesOfHex;
using testing::readJsonLines;

// Gives a record with every field set, so the vectors can show which fields a decode overwrites,
// clears or leaves alone. The setup decode itself must succeed.
Rec prefilled() {
  Rec r;
  const Error err = json::decodeText(
      R"({"id":"pre-id","name":"pre-name","count":42,"ratio":0.5,"flag":true,"when":"2001-02-03T04:05:06.7Z",)"
      R"("list":["pre1","pre2"],"opt":7,"sub":{"nick":"pre-nick"}})",
      r);
  EXPECT_FALSE(err) << err.text();
  return r;
}

// Every recorded case, from both start values: the error or its absence, the
// record afterwards (partial reads included), and where the first value ended.
TEST(JsonDecode, MatchesRecordedVectors) {
  // Each line is one case: the input as hex, the start value, the expected errors from a
  // single-value read and a whole-text read, the record written back, and the offset where the
  // first value ended. The count catches a truncated data file.
  const auto cases = readJsonLines("decode.jsonl");
  ASSERT_EQ(cases.size(), 306u);
  for (const auto& c : cases) {
    const std::string what = c.at("case").get<std::string>() + " [" + c.at("start").get<std::string>() + "]";
    const std::string input = bytesOfHex(c.at("input_hex"));
    Rec r = c.at("start") == "zero" ? Rec{} : prefilled();
    const Error err = json::decodeText(input, r);
    const auto& want = c.at("decoder_error");
    // Only the two end-of-input messages are compared exactly; for any other error, it only has to
    // be present.
    EXPECT_EQ(want.is_null(), !err) << what << ": got error \"" << err.text() << "\"";
    if (want.is_string() && (want == "EOF" || want == "unexpected EOF")) {
      EXPECT_EQ(err.text(), want.get<std::string>()) << what;
    }
    // The record is compared even after a failed decode, since a failure can leave fields partly
    // filled.
    EXPECT_EQ(*json::toJson(r), bytesOfHex(c.at("decoder_result_hex"))) << what;

    size_t used = 0;
    if (json::parseFirst(input, &used).ok()) {
      EXPECT_EQ(used, c.at("decoder_input_offset").get<size_t>()) << what;
    }
    // The whole-text reader also refuses text after the value: when the first
    // value read cleanly but the whole text did not, only that can be the cause.
    const bool wholeOk = json::parseAll(input).ok();
    if (c.at("unmarshal_error").is_null()) {
      EXPECT_TRUE(wholeOk) << what;
    } else if (want.is_null()) {
      EXPECT_FALSE(wholeOk) << what;
    }
  }
}

// A failure gives exactly "EOF" when only whitespace was read and "unexpected EOF" when a value
// was cut short. Every other failure names the offending character, or shows its byte in hex when
// it is not printable, such as a byte-order mark or a raw newline inside a string.
TEST(JsonParse, ErrorsAreClearAndOnlyEofTextsAreFixed) {
  struct Case {
    const char* in;
    const char* want;  // substring of the error
  } cases[] = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"[1,", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"{\"a\":1,}", "invalid character '}'"},
      {"[1 2]", "invalid character '2'"},
      {"{'a':1}", "invalid character '''"},
      {"\xef\xbb\xbf{}", "invalid character byte 0xef"},
      {"[\"a\nb\"]", "invalid character byte 0x0a"},
      {"\"\\x41\"", "invalid character 'x'"},
      {"\"\\u12G4\"", "invalid character 'G'"},
      {"nul!", "invalid character '!'"},
      {"+1", "invalid character '+'"},
      {"[.5]", "invalid character '.'"},
  };
  for (const Case& c : cases) {
    Result<json::Value> v = json::parseFirst(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    if (std::string(c.want) == "EOF" || std::string(c.want) == "unexpected EOF") {
      EXPECT_EQ(v.error().text(), c.want) << c.in;
    } else {
      EXPECT_NE(v.error().text().find(c.want), std::string::npos) << c.in << " -> " << v.error().text();
    }
  }
}

// A leading 0 cannot take more digits, so "  0123" reads as 0 and used is 3, counting the two
// spaces. The x after -1.5e+3 is left unread.
TEST(JsonParse, TopLevelValueEndsWhereTheGrammarSays) {
  size_t used = 0;
  Result<json::Value> v = json::parseFirst("  0123", &used);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->text, "0");
  EXPECT_EQ(used, 3u);
  v = json::parseFirst("-1.5e+3x", &used);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->text, "-1.5e+3");  // the literal is kept as written
  EXPECT_EQ(used, 7u);
  // parseAll accepts trailing whitespace, including CR LF, but not a second value.
  EXPECT_FALSE(json::parseAll("{} {}").ok());
  EXPECT_TRUE(json::parseAll(" {} \r\n").ok());
}

// Escapes that do not form a valid surrogate pair, and raw bytes that are not valid UTF-8, become
// U+FFFD instead of failing. A raw encoded surrogate gives three replacements, one per byte, and a
// sequence above the Unicode range gives four. escaped is set only when the string held a
// backslash escape.
TEST(JsonParse, StringsKeepWhatTheServiceSent) {
  struct Case {
    std::string in;
    std::string out;
    bool escaped;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", true},
      {R"("\ud800")", "\xef\xbf\xbd", true},
      {R"("\udc00\ud800x")", "\xef\xbf\xbd\xef\xbf\xbdx", true},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A",
       true},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80", true},
      {"\"a\x80"
       "b\"",
       "a\xef\xbf\xbd"
       "b",
       false},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"\"\xef\xbf\xbd\"", "\xef\xbf\xbd", false},
      {R"("\u0000\/")", std::string("\0/", 2), true},
      {"\"\x7f\xe2\x80\xa8\"", "\x7f\xe2\x80\xa8", false},
  };
  for (const Case& c : cases) {
    Result<json::Value> v = json::parseAll(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->text, c.out) << c.in;
    EXPECT_EQ(v->escaped, c.escaped) << c.in;
  }
}

// Depth is limited to 10000 levels; deep input is handled without deep
// recursion in the reader, on a thread with an ordinary stack.
TEST(JsonParse, DepthLimit) {
  // n opening brackets followed by n closing ones make n levels. So kMaxDepth levels pass and one
  // more fails with a depth error, and 200000 unclosed brackets must fail without exhausting the
  // thread's stack.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::thread([&] {
    EXPECT_TRUE(json::parseAll(nested(json::kMaxDepth)).ok());
    Result<json::Value> v = json::parseAll(nested(json::kMaxDepth + 1));
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().text().find("nested too deeply"), std::string::npos) << v.error().text();
    EXPECT_FALSE(json::parseAll(std::string(200000, '[')).ok());
  }).join();
}

TEST(JsonValue, FindFollowsRecordRulesAndGetFollowsMapRules) {
  Result<json::Value> v = json::parseAll(R"({"url":"a","URL":"b","\u017fub":1,"x":null})");
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->find("url"), nullptr);
  EXPECT_EQ(v->find("url")->text, "b");  // the last in document order, any case
  EXPECT_EQ(v->get("url")->text, "a");   // exact key only
  EXPECT_EQ(v->get("Url"), nullptr);
  ASSERT_NE(v->find("sub"), nullptr);
  // A key present with null is found and reads as null, unlike a missing key, which gives nullptr.
  EXPECT_TRUE(v->find("x")->isNull());
  EXPECT_EQ(v->find("missing"), nullptr);
}

// Maps take keys exactly (no case folding), the last duplicate wins, and null
// gives a present key with no value.
TEST(JsonDecode, MapOfOptionalText) {
  std::map<std::string, std::optional<std::string>> m;
  // decodeText returns an Error that is false on success.
  ASSERT_FALSE(json::decodeText(R"({"nickname":"a","server":null,"Nickname":"b","nickname":"c"})", m));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["nickname"], "c");
  EXPECT_EQ(m["Nickname"], "b");
  ASSERT_TRUE(m.count("server"));
  EXPECT_FALSE(m["server"].has_value());
  // Maps are written with keys in byte order, so the upper-case key comes first, and an empty
  // optional is written as null.
  EXPECT_EQ(*json::toJson(m), R"({"Nickname":"b","nickname":"c","server":null})");

  std::map<std::string, std::optional<std::string>> bad;
  // A value of the wrong type fails the whole decode and names the key in the error; an array is
  // refused for a map.
  const Error err = json::decodeText(R"({"region":"eu","nickname":5})", bad);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("nickname"), std::string::npos) << err.text();
  EXPECT_TRUE(json::decodeText("[]", bad));
}

// The integer parsers take only plain integer text within range, refusing fractions, exponents
// and, for unsigned, -0. parseDouble rounds values too small for a double to a zero of matching
// sign and keeps subnormals. It fails when the value rounds past the largest finite double, but a
// long mantissa with a small exponent still parses when the result is finite.
TEST(JsonNumbers, StrictIntegersAndDoubles) {
  EXPECT_EQ(*json::parseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(json::parseInt64("9223372036854775808").ok());
  EXPECT_FALSE(json::parseInt64("2.0").ok());
  EXPECT_FALSE(json::parseInt64("1e2").ok());
  EXPECT_EQ(*json::parseUint64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(json::parseUint64("-0").ok());
  EXPECT_FALSE(json::parseUint64("18446744073709551616").ok());
  EXPECT_EQ(*json::parseDouble("5e-324"), 5e-324);
  EXPECT_EQ(*json::parseDouble("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(*json::parseDouble("-1e-400")));
  EXPECT_EQ(*json::parseDouble("0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_EQ(*json::parseDouble("0." + std::string(320, '0') + "1"), 1e-321);  // subnormal, kept
  EXPECT_FALSE(json::parseDouble("1e400").ok());
  EXPECT_FALSE(json::parseDouble("-1e99999999999999999999999").ok());
  EXPECT_FALSE(json::parseDouble("1.8e308").ok());
  EXPECT_EQ(*json::parseDouble("1797693134862315708145274237317043567981e269"), 1.7976931348623157e308);
}

}  // namespace
}  // namespace quorlen
